// The engine lock (see engine.h).
#include "core/engine.h"

std::recursive_mutex &engine_mutex() {
    static std::recursive_mutex mu;
    return mu;
}
