
let service = null;

function init() {
}

function enable() {
    service = new FocusService();
    service.enable();
}

function disable() {
    service.disable();
    service = null;
}
