#pragma once
// Small COM and text helpers the Windows backend's files share: UTF-8 ↔ UTF-16, texts handed to
// or taken from WebView2, reference-counted objects and handlers that run a function.
// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
#include <objbase.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wrl/client.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "engine/webview2_uuids.h"

namespace velmo::host::windows {

using Microsoft::WRL::ComPtr;

inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

inline std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// Texts WebView2 hands out are the caller's to free.
inline std::string takeText(LPWSTR text) {
  std::string out = narrow(text);
  CoTaskMemFree(text);
  return out;
}

inline LPWSTR copyForCaller(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

inline std::string hresultText(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
  return code;
}

// A COM object that counts its references; `Interfaces` are the ones QueryInterface answers.
template <typename... Interfaces>
class ComObject : public Interfaces... {
 public:
  virtual ~ComObject() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == __uuidof(IUnknown)) {
      *out = static_cast<IUnknown*>(
          static_cast<std::tuple_element_t<0, std::tuple<Interfaces...>>*>(this));
    } else {
      ((iid == __uuidof(Interfaces) ? (*out = static_cast<Interfaces*>(this), true) : false) ||
       ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// A completion or event handler whose Invoke runs a function.
template <typename Interface, typename Signature>
class HandlerOf;
template <typename Interface, typename... Arguments>
class HandlerOf<Interface, HRESULT (Interface::*)(Arguments...)> final
    : public ComObject<Interface> {
 public:
  explicit HandlerOf(std::function<HRESULT(Arguments...)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override {
    try {
      return run_(arguments...);
    } catch (...) {
      return E_FAIL;  // nothing may unwind into the web view
    }
  }

 private:
  std::function<HRESULT(Arguments...)> run_;
};

template <typename Interface, typename Function>
ComPtr<Interface> handler(Function run) {
  ComPtr<Interface> made;
  made.Attach(new HandlerOf<Interface, decltype(&Interface::Invoke)>(std::move(run)));
  return made;
}

}  // namespace velmo::host::windows
