// The window on Windows: a top-level Win32 window hosting a WebView2 controller. The
// window, its message loop and every WebView2 call stay on the thread that called
// openWindow; a watcher thread only posts the end request to that thread once `done` is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/window.h"
#include "platform/windows/webview2.h"
#include "platform/windows/win32.h"

namespace kelvane::platform {
namespace {

namespace wv = webview2;

constexpr char kRuntimeMissing[] =
    "O runtime Microsoft Edge WebView2 é necessário. Instala o WebView2 Runtime oficial da "
    "Microsoft; não é preciso abrir o navegador Edge.";
constexpr wchar_t kClassName[] = L"KelvanePodcastsWindow";
constexpr UINT kEndMessage = WM_APP + 1;

// A completion handler over a callback; the runtime holds it by reference count.
template <class Interface, const GUID& iid, class Arg>
class Completion final : public Interface {
 public:
  explicit Completion(std::function<HRESULT(HRESULT, Arg*)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* arg) override { return run_(result, arg); }

 private:
  std::function<HRESULT(HRESULT, Arg*)> run_;
  std::atomic<ULONG> refs_{1};
};
using EnvironmentDone = Completion<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   wv::kIIDEnvironmentCompleted, wv::ICoreWebView2Environment>;
using ControllerDone = Completion<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  wv::kIIDControllerCompleted, wv::ICoreWebView2Controller>;

// Shared with the runtime's completion handlers, which may in principle run after the window
// is gone (whenever this thread pumps messages again): they then only let go of what they got.
struct Host {
  HWND window = nullptr;
  std::wstring url;
  wv::ICoreWebView2Controller* controller = nullptr;
  bool failed = false;  // the runtime could not make the environment or the controller
  bool closed = false;  // the window's loop has ended
};

void fitToClient(HWND window, Host* host) {
  if (!host || !host->controller) return;
  RECT client{};
  ::GetClientRect(window, &client);
  host->controller->put_Bounds(client);
}

LRESULT CALLBACK windowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* host = reinterpret_cast<Host*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (msg) {
    case WM_SIZE:
      fitToClient(window, host);
      return 0;
    case WM_SETFOCUS:
      // The focus belongs to the page, not to the frame around it.
      if (host && host->controller) host->controller->MoveFocus(wv::kMoveFocusProgrammatic);
      return 0;
    case kEndMessage:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, msg, wParam, lParam);
  }
}

// The loader beside the executable or in the system folders, never the working folder.
wv::CreateEnvironmentWithOptions loadLoader() {
  HMODULE loader =
      ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader) return nullptr;
  return reinterpret_cast<wv::CreateEnvironmentWithOptions>(
      reinterpret_cast<void (*)()>(::GetProcAddress(loader, wv::kCreateEnvironment)));
}

HWND createFrame(const WindowOptions& options, Host* host) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  ::RegisterClassExW(&wc);  // fails harmlessly when a previous window registered it

  constexpr DWORD style = WS_OVERLAPPEDWINDOW;
  RECT frame{0, 0, options.width, options.height};
  ::AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int x = std::max(0, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  const int y = std::max(0, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2);
  const std::wstring title = win::widen(options.title).value_or(L"");
  HWND window = ::CreateWindowExW(0, kClassName, title.c_str(), style, x, y, width, height, nullptr,
                                  nullptr, instance, nullptr);
  if (window) ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
  return window;
}

// Called on the window thread once the controller exists.
HRESULT startPage(Host& host, wv::ICoreWebView2Controller* controller) {
  controller->AddRef();
  host.controller = controller;
  fitToClient(host.window, &host);
  controller->put_IsVisible(TRUE);
  wv::ICoreWebView2* view = nullptr;
  if (FAILED(controller->get_CoreWebView2(&view)) || !view) return E_FAIL;
  wv::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->Release();
  }
  const HRESULT navigated = view->Navigate(host.url.c_str());
  view->Release();
  controller->MoveFocus(wv::kMoveFocusProgrammatic);
  return navigated;
}

void fail(Host& host) {
  host.failed = true;
  if (!host.closed) ::PostMessageW(host.window, WM_CLOSE, 0, 0);
}

}  // namespace

Status openWindow(const WindowOptions& options, const DoneSignal& done) {
  const wv::CreateEnvironmentWithOptions createEnvironment = loadLoader();
  if (!createEnvironment) return internal(kRuntimeMissing);
  auto url = win::widen(options.url);
  if (!url) return std::unexpected(url.error());
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  auto host = std::make_shared<Host>();
  host->url = std::move(*url);
  host->window = createFrame(options, host.get());
  if (!host->window) {
    if (SUCCEEDED(com)) ::CoUninitialize();
    return internal(kRuntimeMissing);
  }
  ::ShowWindow(host->window, SW_SHOWNORMAL);
  ::UpdateWindow(host->window);

  const std::wstring profile = options.webDataFolder.wstring();
  auto* onEnvironment =
      new EnvironmentDone([host](HRESULT result, wv::ICoreWebView2Environment* env) {
        if (host->closed) return S_OK;
        if (FAILED(result) || !env) {
          fail(*host);
          return S_OK;
        }
        auto* onController =
            new ControllerDone([host](HRESULT made, wv::ICoreWebView2Controller* controller) {
              if (host->closed) {
                if (SUCCEEDED(made) && controller) controller->Close();
                return S_OK;
              }
              if (FAILED(made) || !controller || FAILED(startPage(*host, controller))) fail(*host);
              return S_OK;
            });
        const HRESULT asked = env->CreateCoreWebView2Controller(host->window, onController);
        onController->Release();
        if (FAILED(asked)) fail(*host);
        return S_OK;
      });
  const HRESULT started = createEnvironment(nullptr, profile.c_str(), nullptr, onEnvironment);
  onEnvironment->Release();
  if (FAILED(started)) host->failed = true;

  // Polled rather than waited on, so that the watcher ends with the window even when
  // `done` is set only later. It only posts the request; the window thread acts on it.
  std::atomic<bool> windowGone{false};
  const HWND window = host->window;
  std::thread watcher([&] {
    while (!windowGone.load()) {
      if (done.isSet()) {
        ::PostMessageW(window, kEndMessage, 0, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  MSG msg{};
  while (!host->failed && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  windowGone.store(true);
  watcher.join();
  host->closed = true;

  if (host->controller) {
    host->controller->Close();
    host->controller->Release();
    host->controller = nullptr;
  }
  if (::IsWindow(window)) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    ::DestroyWindow(window);
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (host->failed) return internal(kRuntimeMissing);
  return {};
}

}  // namespace kelvane::platform
