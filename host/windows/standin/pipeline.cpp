// The stand-in's request pipeline, as the runtime's documentation describes it for registered
// custom schemes: the scheme's allowed origins, the CORS preflight of non-simple cross-origin
// requests, WebResourceRequested with its deferral, the CORS check of the answer, and the answer's
// stream read on a reader thread of the runtime's own (one for every stream), rewound first, in
// large reads, until Read says the data is exhausted.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "view.h"

namespace velmo::standin {
namespace {

// The size asked for in each Read; the reader allocates one buffer of this size and uses it for
// every stream.
constexpr ULONG kReadSize = 1024 * 1024;
// Limits the text kept per fetch. The size and the hash still cover every byte of a longer answer.
constexpr std::size_t kKeptText = 64 * 1024;

// The comparison respects case, so "get" isn't simple and leads to a preflight when the request is
// cross-origin.
bool isSimpleMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

// Request headers a page may send without a preflight, with their simple values.
bool isSafelisted(const Header& header) {
  const std::string name = lowercase(header.name);
  if (name == "accept" || name == "accept-language" || name == "content-language") return true;
  if (name == "content-type") {
    // Parameters don't count: "text/plain; charset=utf-8" is cut to "text/plain". Without a
    // semicolon find gives npos, and substr keeps the whole value.
    const std::string value = lowercase(header.value.substr(0, header.value.find(';')));
    return value == "application/x-www-form-urlencoded" || value == "multipart/form-data" ||
           value == "text/plain";
  }
  return false;
}

// Looks for an item in a comma-separated header value, where "*" matches everything. "GET, PUT"
// yields the entries "GET" and "PUT" once the spaces are trimmed. Header names are compared
// caseless, methods exactly.
bool listContains(const std::string& list, const std::string& item, bool caseless) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    entry.erase(0, entry.find_first_not_of(' '));
    // In an entry that is empty by now, find_last_not_of gives npos, and npos + 1 wraps to 0, a
    // valid position for erase.
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (entry == "*" || (caseless ? lowercase(entry) == lowercase(item) : entry == item)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The value must be the exact origin or "*"; a missing header refuses, and a list of origins isn't
// split up.
bool allowsOrigin(const std::vector<Header>& headers, const std::string& origin) {
  const std::string* allowed = findHeader(headers, "Access-Control-Allow-Origin");
  return allowed != nullptr && (*allowed == origin || *allowed == "*");
}

// The runtime's reader: one thread, one stream after another.
class Reader {
 public:
  static Reader& instance() {
    static Reader* reader = new Reader();  // lives as long as the process
    return *reader;
  }
  // Queues a stream and returns at once. The caller gives up one reference to the stream, which
  // the reader releases on the UI thread after finished has run.
  void read(std::shared_ptr<Fetch> fetch, IStream* stream, std::function<void()> finished) {
    std::lock_guard guard(lock_);
    jobs_.push_back({std::move(fetch), stream, std::move(finished)});
    changed_.notify_one();
  }

 private:
  struct Job {
    std::shared_ptr<Fetch> fetch;
    IStream* stream;
    std::function<void()> finished;
  };
  Reader() {
    // The members are initialised before the constructor's body, so the new thread finds the lock
    // and the queue ready.
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    // In the multithreaded apartment this thread can call agile streams directly, with no message
    // loop of its own.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<char> buffer(kReadSize);
    for (;;) {
      Job job;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return !jobs_.empty(); });
        // The job leaves the queue under the lock, but is read with the lock released, so read
        // never waits for a slow stream.
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      readWhole(job, buffer);
      // Copied out of the job, which is gone by the time the posted task runs.
      IStream* stream = job.stream;
      auto finished = std::move(job.finished);
      // The runtime lets go of the stream later, on the UI thread.
      post([stream, finished] {
        finished();
        stream->Release();
      });
    }
  }
  // A stream that is not agile lives in the UI thread's apartment: each call to it runs there.
  static void callStream(bool agile, const std::function<void()>& operation) {
    if (agile) {
      operation();
    } else {
      // Blocks the reader until the UI thread has made the call. That is why the operations may
      // write to the reader's local variables by reference.
      runOnUiAndWait(operation);
    }
  }
  // Reads one stream to its end, or to its first error, and gathers size, hash and leading text in
  // the fetch. It doesn't finish the fetch; loop posts that.
  static void readWhole(Job& job, std::vector<char>& buffer) {
    Fetch& fetch = *job.fetch;
    ComPtr<IAgileObject> agileMarker;
    const bool agile = SUCCEEDED(job.stream->QueryInterface(IID_PPV_ARGS(&agileMarker)));
    record("stream-read-start",
           "\"fetch\":" + quoted(fetch.name) + ",\"agile\":" + (agile ? "true" : "false"));
    HRESULT sought = E_FAIL;
    callStream(agile, [&] {
      LARGE_INTEGER zero{};
      sought = job.stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    });
    // Not fatal: reading goes on from wherever the stream stands, and the fetch reports that it
    // wasn't rewound.
    if (FAILED(sought)) {
      fetch.rewound = false;
      record("stream-rewind-failed",
             "\"fetch\":" + quoted(fetch.name) + ",\"hr\":" + std::to_string(sought));
    }
    for (;;) {
      ULONG got = 0;
      HRESULT result = E_FAIL;
      callStream(agile, [&] { result = job.stream->Read(buffer.data(), kReadSize, &got); });
      // What was read before the error stays in the fetch, so the trace shows how far the stream
      // got.
      if (FAILED(result)) {
        fetch.failure = "the answer's stream failed (" + std::to_string(result) + ")";
        return;
      }
      for (ULONG i = 0; i < got; ++i) {
        // Each byte is xored in before the multiplication, as in FNV-1a, so the result doesn't
        // depend on how the reads split the data. The cast keeps bytes above 127 from being
        // sign-extended.
        fetch.fnv = (fetch.fnv ^ static_cast<unsigned char>(buffer[i])) * 16777619u;
      }
      if (fetch.text.size() < kKeptText) {
        // Takes only what still fits: with 60000 characters kept and 10000 read, 5536 more are
        // added to reach 65536.
        fetch.text.append(buffer.data(), std::min<std::size_t>(got, kKeptText - fetch.text.size()));
      }
      // Counted before the test for the end, because a read that returns S_FALSE may still have
      // delivered its last bytes.
      fetch.size += got;
      // S_OK until the data is exhausted: S_FALSE (or nothing read) is the end.
      if (result == S_FALSE || got == 0) return;
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
};

// Finds the registration for a URL, ignoring case. The pointer leads into runtime().schemes and is
// valid only until that vector changes.
const Scheme* schemeFor(const std::string& url) {
  const std::string scheme = schemeOf(url);
  for (const auto& registered : runtime().schemes) {
    if (lowercase(registered.name) == lowercase(scheme)) return &registered;
  }
  return nullptr;
}

// Tells whether the host asked to see this URL. It uses the view unchecked, so the caller has to
// rule out a null view first.
bool filtered(const std::string& url) {
  for (const auto& filter : runtime().view->filters) {
    if (wildcardMatch(filter.pattern, url)) return true;
  }
  return false;
}

// The single exit for successful and failed fetches alike: marks the fetch done, writes its trace
// line, then tells the caller. It is reached from posted tasks, never from inside the call to
// startFetch.
void finish(const std::shared_ptr<Fetch>& fetch, const std::function<void()>& finished) {
  fetch->done = true;
  std::string fields = "\"name\":" + quoted(fetch->name) + ",\"method\":" + quoted(fetch->method) +
                       ",\"url\":" + quoted(fetch->url) +
                       ",\"status\":" + std::to_string(fetch->status) +
                       ",\"failure\":" + quoted(fetch->failure);
  const std::string* type = findHeader(fetch->responseHeaders, "Content-Type");
  fields += ",\"contentType\":" + quoted(type ? *type : "");
  // Room for the eight hex digits and the terminator.
  char fnv[16];
  std::snprintf(fnv, sizeof fnv, "%08x", fetch->fnv);
  fields += ",\"size\":" + std::to_string(fetch->size) + ",\"fnv\":\"" + fnv + "\"";
  fields += ",\"rewound\":" + std::string(fetch->rewound ? "true" : "false");
  // The text appears only for answers of up to 4096 bytes, well below the kept limit, so a text in
  // the trace is always complete.
  if (fetch->size <= 4096) fields += ",\"text\":" + quoted(fetch->text);
  record("fetch-done", fields);
  finished();
}

}  // namespace

// Shows a request to the host's handlers and passes the answer to done from a later task. done
// gets null when there is no view, no filter matches or no handler answered. A deferral that is
// never completed means done is never called.
void raiseResourceRequest(const std::string& method, const std::string& url,
                          const std::vector<Header>& headers, const std::string& body,
                          std::function<void(std::shared_ptr<Response>)> done) {
  WebView* view = runtime().view;
  if (view == nullptr || !filtered(url)) {
    post([done] { done(nullptr); });
    return;
  }
  auto request = make<Request>();
  request->uri = url;
  request->method = method;
  request->headers = headers;
  request->body = body;
  auto args = make<ResourceArgs>();
  request.As(&args->request);
  // Handlers run in turn on this thread and share the same arguments, so a later one can see or
  // replace an earlier one's answer.
  for (auto& handler : view->resourceHandlers) handler->Invoke(view, args.Get());
  // Holds the arguments alive until the answer has been read, however late the deferral completes.
  auto collect = [args, done] {
    std::shared_ptr<Response> answer;
    if (args->response) {
      auto* object = static_cast<ResponseObject*>(args->response.Get());
      answer = std::make_shared<Response>(object->response);
      // The copied Response shares the stream pointer, so it needs a reference of its own. Whoever
      // receives the answer has to release it or pass it on to the reader.
      if (answer->content != nullptr) answer->content->AddRef();
    }
    done(answer);
  };
  // Only an open deferral delays the answer. With none taken, or one completed during the handler,
  // collecting is posted at once.
  if (args->deferral && !args->deferral->completed) {
    args->deferral->onComplete = collect;
  } else {
    post(collect);
  }
}

// Runs one fetch: scheme lookup, origin check, preflight where needed, the request itself, the
// CORS check and the reading of the stream. Every refusal puts its reason in failure and still
// ends in finish, so finished is called on those paths too.
void startFetch(std::shared_ptr<Fetch> fetch, std::function<void()> finished) {
  const Scheme* scheme = schemeFor(fetch->url);
  if (scheme == nullptr) {
    fetch->failure = "not a registered scheme";
    post([fetch, finished] { finish(fetch, finished); });
    return;
  }
  const std::string& origin = fetch->origin;
  // A copy, so that the Origin added below stays out of fetch->headers. There it would fail
  // isSafelisted and force a preflight on every cross-origin request.
  std::vector<Header> headers = fetch->headers;
  // An empty origin skips both the scheme's list of origins and all CORS checks.
  if (!origin.empty()) {
    // Requests with an Origin reach a custom scheme only from its allowed origins.
    const bool allowed =
        std::any_of(scheme->allowedOrigins.begin(), scheme->allowedOrigins.end(),
                    [&](const std::string& pattern) { return wildcardMatch(pattern, origin); });
    if (!allowed) {
      fetch->failure = "origin not allowed for the scheme";
      post([fetch, finished] { finish(fetch, finished); });
      return;
    }
    headers.push_back({"Origin", origin});
  }
  const bool crossOrigin = !origin.empty() && origin != originOf(fetch->url);
  const bool simple = isSimpleMethod(fetch->method) &&
                      std::all_of(fetch->headers.begin(), fetch->headers.end(), isSafelisted);

  // Captures by value, because after a preflight it runs when startFetch has long returned.
  auto actual = [fetch, headers, crossOrigin, finished] {
    raiseResourceRequest(fetch->method, fetch->url, headers, fetch->body,
                         [fetch, crossOrigin, finished](std::shared_ptr<Response> answer) {
                           if (!answer) {
                             fetch->failure = "no answer";
                             finish(fetch, finished);
                             return;
                           }
                           // Stored before the origin check, so the trace shows status and headers
                           // even for an answer that is then refused.
                           fetch->status = answer->status;
                           fetch->responseHeaders = answer->headers;
                           if (crossOrigin && !allowsOrigin(answer->headers, fetch->origin)) {
                             fetch->failure = "the answer does not allow the origin";
                             // The stream won't be read, so the answer's reference is given back
                             // here.
                             if (answer->content != nullptr) answer->content->Release();
                             finish(fetch, finished);
                             return;
                           }
                           // An answer without a body is complete already and doesn't go through
                           // the reader.
                           if (answer->content == nullptr) {
                             finish(fetch, finished);
                             return;
                           }
                           // The answer's reference to the stream passes to the reader, which
                           // releases it when done.
                           Reader::instance().read(fetch, answer->content,
                                                   [fetch, finished] { finish(fetch, finished); });
                         });
  };
  if (!crossOrigin || simple) {
    actual();
    return;
  }
  // A non-simple cross-origin request: the preflight first.
  std::string names;
  // Collects just the headers that need permission: "Accept", "X-Token" and a JSON "Content-Type"
  // give "x-token,content-type".
  for (const auto& header : fetch->headers) {
    if (isSafelisted(header)) continue;
    names += (names.empty() ? "" : ",") + lowercase(header.name);
  }
  std::vector<Header> preflight{{"Origin", origin},
                                {"Access-Control-Request-Method", fetch->method}};
  // Left out when only the method made the request non-simple, as with a PUT that has no special
  // headers.
  if (!names.empty()) preflight.push_back({"Access-Control-Request-Headers", names});
  raiseResourceRequest(
      "OPTIONS", fetch->url, preflight, {},
      [fetch, names, actual, finished](std::shared_ptr<Response> answer) {
        std::string refusal;
        if (!answer) {
          refusal = "the preflight got no answer";
        } else {
          // Only status and headers of a preflight matter, so its body is released unread.
          if (answer->content != nullptr) answer->content->Release();
          const std::string* methods = findHeader(answer->headers, "Access-Control-Allow-Methods");
          const std::string* allowedHeaders =
              findHeader(answer->headers, "Access-Control-Allow-Headers");
          // Any status from 200 to 299 passes, so 204 is as good as 200. The checks run in order,
          // and the first that fails names the refusal.
          if (answer->status < 200 || answer->status > 299) {
            refusal = "the preflight was answered " + std::to_string(answer->status);
          } else if (!allowsOrigin(answer->headers, fetch->origin)) {
            refusal = "the preflight does not allow the origin";
          } else if (!isSimpleMethod(fetch->method) &&
                     (methods == nullptr || !listContains(*methods, fetch->method, false))) {
            refusal = "the preflight does not allow the method";
          } else {
            // Every requested name must be on the allowed list, in any case. When names is empty
            // the loop doesn't run and the preflight passes without that header.
            std::size_t start = 0;
            while (start < names.size()) {
              std::size_t end = names.find(',', start);
              if (end == std::string::npos) end = names.size();
              if (allowedHeaders == nullptr ||
                  !listContains(*allowedHeaders, names.substr(start, end - start), true)) {
                refusal = "the preflight does not allow the headers";
              }
              start = end + 1;
            }
          }
        }
        // Recorded for passed preflights too; there the refusal is empty.
        record("preflight", "\"fetch\":" + quoted(fetch->name) + ",\"refusal\":" + quoted(refusal));
        if (!refusal.empty()) {
          fetch->failure = refusal;
          finish(fetch, finished);
          return;
        }
        // The real request goes out only now, and its own answer must allow the origin again.
        actual();
      });
}

}  // namespace velmo::standin
