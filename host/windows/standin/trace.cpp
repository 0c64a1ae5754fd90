/*
 * Builds each log entry as one complete JSON line and appends it to a file shared by the threads
 * that log. openTrace has to run first with a non-empty path, as record drops its line while no
 * file is open. setUiThread stores the calling thread's id, which record compares with its own
 * thread to fill "ui". The remaining functions convert between UTF-8 and the UTF-16 strings of the
 * COM interfaces.
 */
#include "trace.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace velmo::standin {
namespace {

// Guards `out`, and keeps lines from different threads from mixing.
std::mutex lock;
std::FILE* out = nullptr;
DWORD uiThread = 0;

}  // namespace

void openTrace(const std::string& path) {
  std::lock_guard guard(lock);
  // The first file opened stays; append mode keeps what it already holds.
  if (out == nullptr && !path.empty()) out = std::fopen(path.c_str(), "ab");
}

void setUiThread() { uiThread = GetCurrentThreadId(); }
bool onUiThread() { return GetCurrentThreadId() == uiThread; }

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up aren't negative and taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      result += '\\';
      result += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      result += escaped;
    } else {
      result += c;
    }
  }
  return result + "\"";
}

void record(std::string_view event, const std::string& fields) {
  std::string line = "{\"event\":" + quoted(event);
  if (!fields.empty()) line += "," + fields;
  line += ",\"thread\":" + std::to_string(GetCurrentThreadId()) +
          ",\"ui\":" + (onUiThread() ? "true" : "false") + "}\n";
  std::lock_guard guard(lock);
  if (out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void call(std::string_view name, const std::string& fields) {
  record("call", "\"name\":" + quoted(name) + (fields.empty() ? "" : "," + fields));
}

HRESULT unplanned(const char* name) {
  record("call", "\"name\":" + quoted(name) + ",\"unplanned\":true");
  return E_NOTIMPL;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  // With length -1 the count includes the terminator: "é" gives 3, so the string gets 2 bytes.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

LPWSTR copyForCaller(std::string_view text) {
  const std::wstring converted = wide(text);
  // One more unit for the terminator; the caller frees the block with CoTaskMemFree.
  const std::size_t bytes = (converted.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, converted.c_str(), bytes);
  return copy;
}

}  // namespace velmo::standin
