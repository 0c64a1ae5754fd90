// The scenario: the requests and events a page and its user would cause, one step a line, played
// once the application's document has loaded. The stand-in runs no JavaScript.
//   option strict-start-scripts | controller-fails | hide-origin-header | runtime-version V
//   fetch NAME METHOD URL [origin=O] [header=Name:Value]... [body=TEXT TO THE END]
//   invoke NAME OPERATION JSON       the bridge's request, as bridge.js sends it
//   body NAME FROM                   the forwarded body of invoke FROM's answer, as bridge.js asks
//   ping NAME WHILE                  a task for the UI thread while fetch WHILE is on its way
//   wait NAME...                     the next steps wait for these
//   navigate URL | new-window URL | permission URL
//   download NAME URL SUGGESTED-PATH raises DownloadStarting; NAME is done once it is answered
//   crash renderer|browser           raises ProcessFailed of that kind
//   close                            closes the engine's window
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "view.h"

namespace velmo::standin {
namespace {

struct State {
  std::vector<std::string> lines;
  std::size_t next = 0;
  std::map<std::string, std::shared_ptr<Fetch>> fetches;
  std::map<std::string, bool> pings;  // answered
  std::vector<std::string> waitingFor;
  int nextInvoke = 1;
  bool loaded = false;
};

State& state() {
  static State* made = new State();
  return *made;
}

void load() {
  State& s = state();
  if (s.loaded) return;
  s.loaded = true;
  // Read at the first call into the stand-in, whichever comes first.
  const char* path = std::getenv("VELMO_STANDIN_SCENARIO");
  runtime().scenarioPath = path != nullptr ? path : "";
  std::ifstream in(runtime().scenarioPath);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    s.lines.push_back(line);
  }
}

bool isDone(const std::string& name) {
  State& s = state();
  if (auto found = s.fetches.find(name); found != s.fetches.end()) return found->second->done;
  if (auto found = s.pings.find(name); found != s.pings.end()) return found->second;
  return false;
}

// The request id in an invoke's answer: {"id":1,"status":0,"result":{"request":7,…}}.
std::string requestIdOf(const std::string& answer) {
  const std::size_t key = answer.find("\"request\":");
  if (key == std::string::npos) return "none";
  std::size_t start = key + 10;
  std::size_t end = start;
  while (end < answer.size() && std::isdigit(static_cast<unsigned char>(answer[end]))) ++end;
  return end > start ? answer.substr(start, end - start) : "none";
}

void launch(std::shared_ptr<Fetch> fetch) {
  state().fetches[fetch->name] = fetch;
  startFetch(fetch, [] { stepFinished(); });
}

void runStep(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  record("step", "\"line\":" + quoted(line));
  if (verb == "fetch") {
    auto fetch = std::make_shared<Fetch>();
    words >> fetch->name >> fetch->method >> fetch->url;
    std::string word;
    while (words >> word) {
      if (word.rfind("origin=", 0) == 0) {
        fetch->origin = word.substr(7);
      } else if (word.rfind("header=", 0) == 0) {
        const std::size_t colon = word.find(':');
        fetch->headers.push_back({word.substr(7, colon - 7), word.substr(colon + 1)});
      } else if (word.rfind("body=", 0) == 0) {
        std::string rest;
        std::getline(words, rest);
        fetch->body = word.substr(5) + rest;
      }
    }
    launch(fetch);
  } else if (verb == "invoke") {
    auto fetch = std::make_shared<Fetch>();
    std::string operation, params;
    words >> fetch->name >> operation;
    std::getline(words, params);
    fetch->method = "POST";
    fetch->url = "velmo-ipc://host/invoke";
    fetch->origin = "velmo://app";
    fetch->headers.push_back({"Content-Type", "application/json"});
    fetch->body = "{\"id\":" + std::to_string(state().nextInvoke++) +
                  ",\"method\":" + quoted(operation) +
                  ",\"params\":" + (params.empty() ? "{}" : params) + "}";
    launch(fetch);
  } else if (verb == "body") {
    auto fetch = std::make_shared<Fetch>();
    std::string from;
    words >> fetch->name >> from;
    const auto found = state().fetches.find(from);
    fetch->url = "velmo-ipc://host/body/" +
                 (found != state().fetches.end() ? requestIdOf(found->second->text) : "none");
    fetch->origin = "velmo://app";
    launch(fetch);
  } else if (verb == "ping") {
    std::string name, during;
    words >> name >> during;
    state().pings[name] = false;
    post([name, during] {
      const bool inFlight = !isDone(during);
      state().pings[name] = true;
      record("ping-answered", "\"name\":" + quoted(name) + ",\"while\":" + quoted(during) +
                                  ",\"inFlight\":" + (inFlight ? "true" : "false"));
      stepFinished();
    });
  } else if (verb == "wait") {
    std::string name;
    while (words >> name) state().waitingFor.push_back(name);
  } else if (verb == "navigate") {
    std::string url;
    words >> url;
    if (raiseNavigationStarting(url, true)) runtime().view->loadDocument(url);
  } else if (verb == "new-window") {
    std::string url;
    words >> url;
    raiseNewWindow(url);
  } else if (verb == "permission") {
    std::string url;
    words >> url;
    raisePermission(COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, url);
  } else if (verb == "download") {
    std::string name, url, suggested;
    words >> name >> url >> suggested;
    state().pings[name] = false;
    auto args = make<DownloadArgs>();
    args->operation->uri = url;
    args->path = suggested;
    WebView* view = runtime().view;
    for (auto& handler : view->downloadHandlers) handler->Invoke(view, args.Get());
    auto answered = [args, name, url] {
      record("download", "\"name\":" + quoted(name) + ",\"url\":" + quoted(url) +
                             ",\"cancelled\":" + (args->cancel ? "true" : "false") +
                             ",\"handled\":" + (args->handled ? "true" : "false") +
                             ",\"path\":" + quoted(args->path));
      state().pings[name] = true;
      stepFinished();
    };
    if (args->deferral && !args->deferral->completed) {
      args->deferral->onComplete = answered;
    } else {
      post(answered);
    }
  } else if (verb == "crash") {
    std::string which;
    words >> which;
    auto args = make<ProcessFailedArgs>();
    args->kind = which == "browser" ? COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED
                                    : COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    record("process-failed", "\"kind\":" + quoted(which));
    WebView* view = runtime().view;
    for (auto& handler : view->processFailedHandlers) handler->Invoke(view, args.Get());
  } else if (verb == "close") {
    record("closing");
    PostMessageW(runtime().parent, WM_CLOSE, 0, 0);
  } else {
    record("scenario-error", "\"line\":" + quoted(line));
  }
}

void advance() {
  State& s = state();
  for (;;) {
    while (!s.waitingFor.empty() && isDone(s.waitingFor.front()))
      s.waitingFor.erase(s.waitingFor.begin());
    if (!s.waitingFor.empty() || s.next >= s.lines.size()) return;
    runStep(s.lines[s.next++]);
  }
}

}  // namespace

void loadScenarioOptions() {
  load();
  for (const auto& line : state().lines) {
    std::istringstream words(line);
    std::string verb, option;
    words >> verb >> option;
    if (verb != "option") continue;
    if (option == "strict-start-scripts") runtime().strictStartScripts = true;
    if (option == "controller-fails") runtime().controllerFails = true;
    if (option == "hide-origin-header") runtime().hideOriginHeader = true;
    if (option == "runtime-version") words >> runtime().availableVersion;
  }
}

void startScenario() {
  record("scenario-start");
  // Options are read before; the steps are the other lines.
  auto& lines = state().lines;
  std::erase_if(lines, [](const std::string& line) { return line.rfind("option ", 0) == 0; });
  post(advance);
}

void stepFinished() { post(advance); }

}  // namespace velmo::standin
