// AddressSanitizer's defaults for the GNOME test programs (the environment's options still
// apply after these). Its record of the main thread's dynamic TLS blocks, those __tls_get_addr
// hands out to the desktop libraries these programs load, came out wrong now and then (a block
// logged at 0x445, 136 GiB long), and the leak check at exit died reading it ("Tracer caught
// signal 11") after every case had passed. Without that record those blocks are not scanned: no
// leak is hidden by this, at most something they alone point to would be reported.
extern "C" const char *__asan_default_options() {
    return "intercept_tls_get_addr=0";
}
