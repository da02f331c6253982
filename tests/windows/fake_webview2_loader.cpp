// A stand-in for the WebView2 runtime's loader (WebView2Loader.dll), for the window check
// under Wine, which has no WebView2: it hands out an environment, a controller, a web view
// and its settings that record what the window asks of them. Only the calls the window makes
// do anything; the rest answer E_NOTIMPL. The record is read through fakeWebViewRecord().
#include <atomic>

#include "platform/windows/webview2.h"
#include "tests/windows/fake_webview2.h"

namespace {

namespace wv = kelvane::platform::webview2;

// The one state the objects below share: each call the window makes writes its part here, and the
// exported reader hands out its address. Nothing resets it, so the counters add up over the life
// of the loaded library.
kelvane::testing::FakeWebViewRecord record;

template <class Interface>
class Unknown : public Interface {
 public:
  // Answers any interface id with the object itself, without looking at the id.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    // By COM's rule a pointer handed out carries a reference that the caller releases.
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // static objects

 private:
  // Starts at 1 for the static object itself: one AddRef and its Release go to 2 and back to 1.
  // Reaching 0 would destroy nothing.
  std::atomic<ULONG> refs_{1};
};

class Settings final : public Unknown<wv::ICoreWebView2Settings> {
 public:
  // E_NOTIMPL is a failure code, so a window that begins to depend on one of these calls gets an
  // error instead of a false success.
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override {
    // Any non-zero BOOL becomes 1, which keeps "on" (1), "off" (0) and the initial -1 apart.
    record.devToolsEnabled = value ? 1 : 0;
    return S_OK;
  }
} settings;

class WebView final : public Unknown<wv::ICoreWebView2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** out) override {
    // The settings pointer goes out with its own reference, as COM expects of a getter; without it
    // the caller's Release would lower the count too far.
    settings.AddRef();
    *out = &settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Copies the text, so the record stays readable after the caller's string is gone. A later
    // navigation replaces it.
    record.navigated = uri;
    return S_OK;
  }
} webView;

class Controller final : public Unknown<wv::ICoreWebView2Controller> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    record.visible = visible != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Only the last rectangle is kept; the count beside it tells a rectangle that was set from the
    // initial zeros.
    record.bounds = bounds;
    ++record.boundsSet;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, wv::EventToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(wv::EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override {
    // The reason passed for the move is ignored; only the number of calls is kept.
    ++record.focusMoves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, wv::EventToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(wv::EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, wv::EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(wv::EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, wv::EventToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(wv::EventToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, wv::EventToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(wv::EventToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Only a mark: the static controller remains, and later calls would still be recorded.
    record.closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** out) override {
    // The same reference rule as for the settings: the web view is static, but the caller will
    // release what it receives.
    webView.AddRef();
    *out = &webView;
    return S_OK;
  }
} controller;

class Environment final : public Unknown<wv::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent,
      wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The parent's title, client area and icon are copied now, because the record is also read
    // after the window is destroyed.
    record.parent = parent;
    // Zeroed, so a failed read gives an empty title. The buffer holds 255 characters and the
    // terminator; a longer title is cut.
    wchar_t title[256] = {};
    ::GetWindowTextW(parent, title, 256);
    record.windowTitle = title;
    ::GetClientRect(parent, &record.clientArea);
    // Looks at the icon of the window's class; one set on the window alone by a message would not
    // count.
    record.hasIcon = ::GetClassLongPtrW(parent, GCLP_HICON) != 0;
    // The handler runs before this call returns, and its result becomes the call's result. The
    // controller is lent for the call, so a handler that keeps it must add its own reference.
    return handler->Invoke(S_OK, &controller);
  }
} environment;

}  // namespace

// C linkage keeps the C++ name mangling away, so the function can be found by its plain name. The
// unnamed arguments are ignored.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR userDataFolder, IUnknown*,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Building a wstring from a null pointer is undefined, so a missing folder is recorded as empty
  // text.
  record.userDataFolder = userDataFolder ? userDataFolder : L"";
  // Also called at once: if the handler asks for a controller straight away, that request too
  // completes inside this call.
  return handler->Invoke(S_OK, &environment);
}

// Passes an untyped pointer, so the reader must cast it to FakeWebViewRecord and be built with the
// same layout. It points into this library and is valid only while the library is loaded.
extern "C" __declspec(dllexport) const void* fakeWebViewRecord() { return &record; }
