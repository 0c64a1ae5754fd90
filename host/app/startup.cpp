// The desktop host's composition root: settings on the context-building thread, then the
// services, the window and its event loop. Its entry points read at most one argument.
#include "app/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#ifdef _WIN32
// The other Windows headers build on windows.h.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on
#endif

#include "app/host_settings.h"
#include "app/operator_notice.h"
#include "app/start_scripts.h"
#include "app/window_icon.h"
#include "assets/asset_serving.h"
#include "assets/content_policy.h"
#include "engine/engine.h"
#include "services/allow_list.h"
#include "services/bridge.h"
#include "services/forwarding_service.h"
#include "services/periodic_task.h"
#include "services/renewal_schedule_service.h"
#include "services/series_file.h"
#include "services/series_file_service.h"
#include "services/series_monitor.h"
#include "services/url_opening.h"

namespace velmo::host {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Ends a failed start: the platform tells the user, then the process ends.
class Fatal : public std::exception {};

// Paths are UTF-8 text throughout the host; from char8_t the library decodes them as such on
// Windows too, where a plain string would go through the ANSI code page (a user named « Zoé »
// under a code page without « é », a name from another script under any).
std::filesystem::path nativePath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifdef _WIN32
std::string utf8Of(const wchar_t* text) {
  const std::u8string converted = std::filesystem::path(text).u8string();
  return std::string(converted.begin(), converted.end());
}

// The environment as UTF-16, made UTF-8; the user's local application data as the system tells
// it, which the environment's LOCALAPPDATA only copies.
std::optional<std::string> environmentValue(const std::string& name) {
  if (name == "LOCALAPPDATA") {
    PWSTR folder = nullptr;
    std::optional<std::string> known;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)))
      known = utf8Of(folder);
    CoTaskMemFree(folder);
    if (known) return known;
  }
  const std::wstring wideName = nativePath(name).wstring();
  const wchar_t* value = _wgetenv(wideName.c_str());
  return value ? std::optional<std::string>(utf8Of(value)) : std::nullopt;
}
#else
std::optional<std::string> environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}
#endif

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool makePrivateFolder(const std::string& path, std::string* error) {
  std::error_code failure;
  std::filesystem::create_directories(nativePath(path), failure);
  if (failure || !std::filesystem::is_directory(nativePath(path))) {
    *error = "the folder " + path + " cannot be created";
    return false;
  }
#ifndef _WIN32
  // Local storage holds the operator login and the cookies their session: owner only. (On
  // Windows the user's local application data is the user's own already.)
  ::chmod(path.c_str(), 0700);
#endif
  return true;
}

struct Context {
  HostSettings settings;
  std::optional<AllowList> allowList;
  std::string error;
};

void buildContext(Context& context) {
  std::string embeddedSettings = "{}";
  if (auto blob = lookupAsset("/settings.json")) {
    if (auto bytes = decompressAsset(*blob)) embeddedSettings.assign(bytes->begin(), bytes->end());
  }
  if (!lookupAsset("/index.html")) {
    context.error = "the asset table has no index.html";
    return;
  }
  auto settings = readHostSettings(environmentValue, readFile, embeddedSettings,
                                   VELMO_APPLICATION_ID, &context.error);
  if (!settings) return;
  auto allowList = AllowList::fromAddresses(settings->allowedAddresses, &context.error);
  if (!allowList) return;
  if (!makePrivateFolder(settings->dataDirectory, &context.error) ||
      !makePrivateFolder(settings->cacheDirectory, &context.error)) {
    return;
  }
  context.settings = std::move(*settings);
  context.allowList = std::move(allowList);
}

// The context is built on a thread of its own with a large stack, joined before any window
// exists, so the main thread's stack size does not limit it.
Context buildContextOnThread(const StartFailureReport& report) {
  Context context;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kContextStack) != 0 ||
      pthread_create(
          &thread, &attributes,
          [](void* data) -> void* {
            try {
              buildContext(*static_cast<Context*>(data));
            } catch (const std::exception& error) {
              static_cast<Context*>(data)->error = error.what();
            }
            return nullptr;
          },
          &context) != 0) {
    report(StartFailure::contextThread, "unable to create thread with 8MiB stack");
    throw Fatal();
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  if (!context.allowList) {
    report(StartFailure::context, "building the configuration context failed: " + context.error);
    throw Fatal();
  }
  return context;
}

int run(const StartFailureReport& report, const HostOptions& options) {
  const auto fatal = [&report](const std::string& detail) {
    report(StartFailure::application, "running the application failed: " + detail);
    throw Fatal();
  };
  Context context = buildContextOnThread(report);
  const HostSettings& settings = context.settings;

  std::string error;
  auto engine = makePlatformEngine({settings.dataDirectory, settings.cacheDirectory}, &error);
  if (!engine) fatal(error);

  Bridge bridge;
  int exitStatus = 0;

  // URL opening first: it brings its page script.
  UrlOpener opener = [&engine](const std::string& url) {
    std::string failure;
    if (!engine->openInDefaultHandler(url, &failure)) {
      std::cerr << "velmo: no default handler opened a link: " << failure << std::endl;
    }
  };
#ifdef VELMO_HOST_TEST_HOOKS
  if (settings.urlOpener != "system") {
    opener = recordingOpener(settings.urlOpener.substr(std::string_view("record:").size()));
  }
#endif
  bridge.add("open_url", [&opener](const nlohmann::json& params, const Responder& responder) {
    const auto url = params.find("url");
    if (url == params.end() || !url->is_string() || !isOpenableAddress(url->get<std::string>())) {
      responder.fail("adresse refusée à l'ouverture");
      return;
    }
    opener(url->get<std::string>());
    responder.succeed(nullptr);
  });
  engine->onLeavingLink([&opener](const std::string& url) {
    if (isOpenableAddress(url)) opener(url);
  });
  engine->addStartScript(std::string(kBridgeScript));
  engine->addStartScript(std::string(kOpenLinksScript));

  // HTTP forwarding second.
  ForwarderOptions forwarderOptions;
  forwarderOptions.caBundle = settings.caBundle;
  // UTF-8, as libcurl reads file names (its Windows build opens them through the wide API).
  forwarderOptions.cookieFile =
      settings.dataDirectory +
      (kPlatformFolders == FolderConvention::windows ? "\\cookies.txt" : "/cookies.txt");
  forwarderOptions.proxy = settings.proxy;
  Forwarder forwarder(*context.allowList, forwarderOptions);
  ForwardingService forwarding(
      forwarder, [&engine](std::function<void()> task) { engine->dispatch(std::move(task)); });
  forwarding.registerOperations(bridge);
  // Requests a document abandoned go with it, or at the latest at a sweep.
  engine->onNewDocument([&forwarding] { forwarding.dropAll(); });
  std::optional<PeriodicTask> sweep;
  sweep.emplace(std::chrono::seconds(30), [&engine, &forwarding] {
    engine->dispatch([&forwarding] { forwarding.dropAbandoned(); });
  });

  // The series list velmo-renew reads, in the data folder: the page's only file. Its file work
  // runs off the main thread; a run of the renewer that rewrites it is told to an open page.
  SeriesFileService seriesFile(
      SeriesFile(nativePath(settings.dataDirectory)),
      [&engine](std::function<void()> task) { engine->dispatch(std::move(task)); });
  seriesFile.registerOperations(bridge);
  const auto seriesMonitor = monitorSeriesFile(
      seriesFile.file().path(), [&seriesFile] { seriesFile.fileChanged(); },
      [&engine](std::function<void()> task) { engine->dispatch(std::move(task)); });

  // The renewer's daily run, switched in « Mes séries ». Only a renewer that carries the page
  // settings can run on its own; without them the switch says why.
  std::shared_ptr<RenewalScheduler> scheduler;
  std::string scheduleUnavailable(kNoPageSettingsReason);
#ifdef VELMO_RENEWER_HAS_PAGE_SETTINGS
  if (options.renewalScheduler) scheduler = options.renewalScheduler();
  if (!scheduler) {
    scheduleUnavailable =
        "Le renouvellement automatique n'est pas encore disponible sur ce système.";
  }
#endif
  RenewalScheduleService renewalSchedule(
      scheduler, scheduleUnavailable,
      [&engine](std::function<void()> task) { engine->dispatch(std::move(task)); });
  renewalSchedule.registerOperations(bridge);

#ifdef VELMO_HOST_TEST_HOOKS
  if (!settings.testProbe.empty()) {
    // Test builds only: a script that reads the page's state and reports it on standard output.
    const auto probe = readFile(settings.testProbe);
    if (!probe) fatal("the test probe cannot be read");
    engine->addEndScript(*probe);
    bridge.add("probe_report",
               [&engine, &exitStatus](const nlohmann::json& params, const Responder& responder) {
                 const auto line = params.find("line");
                 if (line != params.end() && line->is_string()) {
                   std::cout << line->get<std::string>() << std::endl;
                 }
                 const auto exit = params.find("exit");
                 if (exit != params.end() && exit->is_number_integer()) {
                   exitStatus = exit->get<int>();
                   engine->terminate();
                 }
                 responder.succeed(nullptr);
               });
  }
#endif

  const std::optional<std::string> pageSettings = settings.pageSettingsText;
  const std::optional<std::string> notice = unreachableOperatorNotice(settings.allowedAddresses);
  // The page's policy, sent with its documents: requests only to the endpoint, pictures only from
  // the allowed sites.
  std::vector<std::string> pictureOrigins;
  for (const auto& address : settings.allowedAddresses) {
    if (const auto origin = parseHttpsOrigin(address)) {
      pictureOrigins.push_back("https://" + origin->host +
                               (origin->port == 443 ? "" : ":" + std::to_string(origin->port)));
    }
  }
  const std::string endpoint(
      kEndpointInvoke.substr(0, kEndpointInvoke.find('/', kEndpointInvoke.find("//") + 2)));
  const std::string policy = windowPolicy(endpoint, pictureOrigins);
  engine->serveOrigin([pageSettings, notice,
                       policy](std::string_view path) -> std::optional<OriginAnswer> {
    if (notice && (path == "/" || path == "/index.html" || path.empty())) {
      return OriginAnswer{"text/html; charset=utf-8",
                          std::vector<unsigned char>(notice->begin(), notice->end()),
                          {}};
    }
    if (pageSettings && path == "/settings.json") {
      return OriginAnswer{"application/json",
                          std::vector<unsigned char>(pageSettings->begin(), pageSettings->end()),
                          {}};
    }
    auto served = serveAsset(path);
    if (!served) return std::nullopt;
    OriginAnswer answer{std::string(served->contentType), std::move(served->bytes), {}};
    if (served->key.ends_with(".html")) answer.contentPolicy = policy;
    return answer;
  });
  engine->serveEndpoint(
      [&bridge](std::string_view message, Engine::Reply reply) {
        bridge.handle(message, std::move(reply));
      },
      [&forwarding](std::string_view name) { return forwarding.takeBodyStream(name); });

  WindowSettings window;
  window.label = kWindowLabel;
  window.title = kWindowTitle;
  window.iconRgba = windowIcon();
  window.iconSize = kWindowIconSize;
  if (!engine->createWindow(window, &error)) fatal(error);
  if (!settings.testServerCertificate.empty()) {
    for (const auto& host : loopbackHostsOf(settings.allowedAddresses)) {
      if (!engine->trustServerCertificate(settings.testServerCertificate, host, &error)) {
        fatal(error);
      }
    }
  }
  // « Mes séries » is a fragment the page reads at start; the origin never sees it.
  const std::string fragment = options.openSeries ? "#mes-series" : "";
  engine->navigate(
      (settings.developmentServer.empty() ? std::string(kAppIndex) : settings.developmentServer) +
      fragment);
  if (!engine->run(&error)) fatal(error.empty() ? "the event loop did not run" : error);
  sweep.reset();  // its thread hands tasks to the engine
  forwarder.stop();
  engine.reset();
  return exitStatus;
}

}  // namespace

int runHost(const StartFailureReport& report, const HostOptions& options) {
  try {
    return run(report, options);
  } catch (const Fatal&) {
    return kFatalStatus;
  } catch (const std::exception& error) {
    report(StartFailure::application,
           std::string("running the application failed: ") + error.what());
    return kFatalStatus;
  }
}

}  // namespace velmo::host
