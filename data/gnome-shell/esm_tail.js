
export default class QuavelFocusExtension extends Extension {
    enable() {
        this._service = new FocusService();
        this._service.enable();
    }

    disable() {
        this._service.disable();
        this._service = null;
    }
}
