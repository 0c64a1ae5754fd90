#pragma once
// The stand-in's log: one JSON object a line, each with the thread it came from and whether that
// is the UI thread (the one that created the environment). Written as it happens and flushed, so
// a run that hangs or crashes still shows how far it went.
#include <windows.h>

#include <string>
#include <string_view>

namespace velmo::standin {

void openTrace(const std::string& path);
void setUiThread();
bool onUiThread();
/// A JSON string literal of `text` (quotes included).
std::string quoted(std::string_view text);
/// Writes {"event":<event>, <fields>, "thread":…, "ui":…}; `fields` is JSON members or empty.
void record(std::string_view event, const std::string& fields = {});
/// A call from the engine into a WebView2 object of the stand-in.
void call(std::string_view name, const std::string& fields = {});
/// A method no scenario plans for: recorded, answered E_NOTIMPL.
HRESULT unplanned(const char* name);

std::string narrow(const wchar_t* text);
std::wstring wide(std::string_view text);
LPWSTR copyForCaller(std::string_view text);

}  // namespace velmo::standin
