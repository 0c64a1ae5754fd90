/*
 * Keeps the daily run as a per-user task in the Windows Task Scheduler, registered from an XML
 * definition. Public calls go through Thread::run, which posts the work to a worker where COM was
 * initialized and waits a limited time for the answer. On that worker, add and remove open a
 * Session, make their change and finish with readState, so the answer reflects what Windows holds.
 * Failures become French sentences in the result, with the system's code where there is one.
 */
#include "services/renewal_scheduler_windows.h"

// clang-format off
#include <windows.h>  // first: the other Windows headers build on it
#include <objbase.h>
#include <oleauto.h>
#include <sddl.h>
#include <taskschd.h>
#include <wrl/client.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <system_error>

#include "services/renewal_task_definition.h"
#include "services/serial_worker.h"

namespace velmo::host {
namespace {

using Microsoft::WRL::ComPtr;

std::wstring wide(std::string_view text) {
  // The conversion reports a length of 0 as an error, so empty text is answered before it.
  if (text.empty()) return {};
  // The first call measures and the second fills. Lengths are passed explicitly, so no terminator
  // is counted: "é" is two bytes in and one wchar_t out.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // Measures, then fills, as wide() does in the other direction.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// A BSTR owned here: the Task Scheduler's getters hand theirs to the caller.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& text)
      : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  // SysFreeString accepts null, so an unused or emptied Bstr needs no test.
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Frees the old value before lending the address, so an object can be filled twice without a
  // leak. A getter that fails then leaves null.
  BSTR* out() {
    SysFreeString(value_);
    value_ = nullptr;
    return &value_;
  }
  BSTR get() const { return value_; }
  std::string utf8() const {
    // A BSTR stores its own length, which is used in place of a search for the terminator.
    return value_ ? narrow({value_, SysStringLen(value_)}) : std::string();
  }

 private:
  BSTR value_ = nullptr;
};

// "(code 0x80070005 : Accès refusé.)": the system's own words, in the system's language.
std::string why(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  std::string text = std::string("code ") + code;
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // argument, hence the cast; LocalFree releases it below. IGNORE_INSERTS leaves placeholders
  // alone, as there are no values for them.
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (size > 0 && message != nullptr) {
    std::string said = narrow({message, size});
    // System messages end with a line break, which would split the sentence this text is put into.
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) {
      said.pop_back();
    }
    if (!said.empty()) text += " : " + said;
  }
  if (message != nullptr) LocalFree(message);
  return "(" + text + ")";
}

RenewalScheduleResult failure(std::string sentence) { return {std::nullopt, std::move(sentence)}; }

// Gives the account's identifier as text, or an empty string when any step fails; callers must
// treat empty as an error.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This call is expected to fail: it is made to learn the size, as the identifier's length
  // varies.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::wstring sid;
  if (size > 0) {
    std::string buffer(size, '\0');
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      wchar_t* text = nullptr;
      // The Sid pointer leads back into `buffer`, so the conversion has to happen while the buffer
      // still exists.
      if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = text;
        LocalFree(text);
      }
    }
  }
  CloseHandle(token);
  return sid;
}

// Wall-clock time without a zone, to match the local times the daily rule works with. Milliseconds
// are dropped.
std::chrono::local_seconds localNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  using namespace std::chrono;
  const local_days today{year{now.wYear} / month{now.wMonth} / day{now.wDay}};
  return today + hours(now.wHour) + minutes(now.wMinute) + seconds(now.wSecond);
}

// DATE is local time (the Task Scheduler's NextRunTime); 0 when the task has no next run.
std::optional<std::string> formatDate(DATE date) {
  SYSTEMTIME time;
  // A DATE counts days, with the time of day as the fraction: .5 is noon.
  if (date <= 0 || !VariantTimeToSystemTime(date, &time)) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u", time.wYear, time.wMonth, time.wDay,
                time.wHour, time.wMinute);
  return std::string(text);
}

// Callers take these codes to mean that there is no task, which is the "off" state and not a
// failure.
bool notFound(HRESULT result) {
  return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
         result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// One session with the Task Scheduler service, on the scheduler's thread.
class Session {
 public:
  // Needs COM initialized on the calling thread. The folder can be asked for only after Connect
  // has succeeded.
  HRESULT open() {
    HRESULT result =
        CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                         reinterpret_cast<void**>(service_.GetAddressOf()));
    if (FAILED(result)) return result;
    VARIANT empty;
    VariantInit(&empty);
    // Four empty values mean the local machine and the current user.
    result = service_->Connect(empty, empty, empty, empty);
    if (FAILED(result)) return result;
    Bstr root(L"\\");
    return service_->GetFolder(root.get(), folder_.GetAddressOf());
  }

  ITaskFolder* folder() { return folder_.Get(); }

 private:
  ComPtr<ITaskService> service_;
  ComPtr<ITaskFolder> folder_;
};

// The trigger's time as registered. Wine stores a task without its trigger (and without its
// action): there the time named by the task's description, which Wine keeps, stands in.
std::optional<TimeOfDay> registeredTime(IRegisteredTask* task) {
  ComPtr<ITaskDefinition> definition;
  if (FAILED(task->get_Definition(definition.GetAddressOf()))) return std::nullopt;
  ComPtr<ITriggerCollection> triggers;
  LONG count = 0;
  if (SUCCEEDED(definition->get_Triggers(triggers.GetAddressOf())) &&
      SUCCEEDED(triggers->get_Count(&count))) {
    for (LONG index = 1; index <= count; ++index) {  // the collection counts from 1
      ComPtr<ITrigger> trigger;
      Bstr boundary;
      if (SUCCEEDED(triggers->get_Item(index, trigger.GetAddressOf())) &&
          SUCCEEDED(trigger->get_StartBoundary(boundary.out()))) {
        // The first trigger with a readable time decides.
        if (auto time = timeOfStartBoundary(boundary.utf8())) return time;
      }
    }
    // Triggers exist but none has a time that can be read, so the description is not consulted; it
    // stands in only when the count is 0.
    if (count > 0) return std::nullopt;
  }
  ComPtr<IRegistrationInfo> registration;
  Bstr description;
  if (SUCCEEDED(definition->get_RegistrationInfo(registration.GetAddressOf())) &&
      SUCCEEDED(registration->get_Description(description.out()))) {
    return timeOfDescription(description.utf8());
  }
  return std::nullopt;
}

}  // namespace

struct WindowsRenewalScheduler::Thread {
  explicit Thread(std::filesystem::path p) : program(std::move(p)) {
    // Posted before any other work, so `initialized` is set by the time a job from run() reads it.
    worker.post([this] { initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED); });
  }
  ~Thread() {
    worker.post([this] {
      // COM must be closed on the thread that opened it, and only after a success. SUCCEEDED also
      // covers S_FALSE, which has to be balanced too.
      if (SUCCEEDED(initialized)) CoUninitialize();
    });
  }

  // A Task Scheduler service that hangs must not hold the caller for ever: past the wait the
  // caller hears so, and the late answer is dropped.
  template <class Function>
  RenewalScheduleResult run(Function function) {
    // Shared with the job, so a late answer still has a place to go after the caller has given up.
    auto promise = std::make_shared<std::promise<RenewalScheduleResult>>();
    auto answer = promise->get_future();
    worker.post([this, promise, function] {
      try {
        if (FAILED(initialized)) {
          promise->set_value(failure("Le planificateur de tâches de Windows est inaccessible " +
                                     why(initialized) + "."));
        } else {
          promise->set_value(function());
        }
      } catch (const std::exception& error) {
        promise->set_value(failure(
            std::string("Le passage quotidien de velmo n'a pas pu être lu : ") + error.what()));
      } catch (...) {
        promise->set_value(failure("Le passage quotidien de velmo n'a pas pu être lu."));
      }
    });
    // Giving up does not cancel the job: a change reported as unanswered may still be made later.
    // The wait also includes time spent behind earlier jobs.
    if (answer.wait_for(kLongestWait) != std::future_status::ready) {
      return failure(
          "Le planificateur de tâches de Windows ne répond pas : réessayez dans un moment.");
    }
    return answer.get();
  }

  static constexpr std::chrono::seconds kLongestWait{60};

  // `wanted` is the time reported when there is no task, or when the task's own time cannot be
  // read.
  RenewalScheduleResult readState(TimeOfDay wanted) {
    const std::wstring name = WindowsRenewalScheduler::taskName();
    if (name.empty()) return failure("Votre compte Windows n'a pas pu être identifié.");
    Session session;
    if (const HRESULT result = session.open(); FAILED(result)) {
      return failure("Le planificateur de tâches de Windows ne répond pas " + why(result) + ".");
    }
    ComPtr<IRegisteredTask> task;
    Bstr taskPath(name);
    const HRESULT result = session.folder()->GetTask(taskPath.get(), task.GetAddressOf());
    RenewalScheduleState state;
    state.time = wanted;
    if (notFound(result)) return {state, {}};
    if (FAILED(result)) {
      return failure("Le passage quotidien de velmo n'a pas pu être lu " + why(result) + ".");
    }
    // Starts as false, so a failed read of the flag shows the task as off.
    VARIANT_BOOL enabled = VARIANT_FALSE;
    task->get_Enabled(&enabled);
    state.enabled = enabled != VARIANT_FALSE;
    const auto time = registeredTime(task.Get());
    if (time) state.time = *time;
    // A disabled task keeps its time but is given no next run.
    if (!state.enabled) return {state, {}};
    DATE next = 0;
    if (SUCCEEDED(task->get_NextRunTime(&next))) {
      state.nextRun = formatDate(next);  // none: the system plans no run (no trigger left)
    } else if (time) {
      // Wine cannot tell the next run: the daily rule gives it.
      state.nextRun = nextDailyRun(localNow(), *time);
    }
    return {state, {}};
  }

  RenewalScheduleResult remove() {
    const std::wstring name = WindowsRenewalScheduler::taskName();
    if (name.empty()) return failure("Votre compte Windows n'a pas pu être identifié.");
    Session session;
    if (const HRESULT result = session.open(); FAILED(result)) {
      return failure("Le planificateur de tâches de Windows ne répond pas " + why(result) + ".");
    }
    Bstr taskPath(name);
    const HRESULT result = session.folder()->DeleteTask(taskPath.get(), 0);
    // A task already gone counts as removed, so switching off twice succeeds.
    if (FAILED(result) && !notFound(result)) {
      return failure("Windows a refusé de retirer le passage quotidien de velmo " + why(result) +
                     ".");
    }
    return readState(TimeOfDay{});
  }

  RenewalScheduleResult add(TimeOfDay time) {
    // The time, the program and the account are checked before the service is contacted, so a
    // refusal here leaves an existing task unchanged.
    if (!validTimeOfDay(time)) {
      return failure(
          "L'heure choisie n'est pas valide : choisissez une heure entre 00:00 et 23:59.");
    }
    std::error_code error;
    // The error_code form does not throw; a path that cannot be examined is treated as missing.
    if (!std::filesystem::is_regular_file(program, error)) {
      return failure(
          "Le programme de renouvellement (velmo-renew.exe) est introuvable à côté de "
          "velmo : réinstallez velmo.");
    }
    const std::wstring sid = currentUserSid();
    if (sid.empty()) return failure("Votre compte Windows n'a pas pu être identifié.");
    RenewalTaskDefinition definition;
    definition.time = time;
    definition.startDay = nextStartDay(localNow(), time);
    definition.userId = narrow(sid);
    definition.program = narrow(program.wstring());
    definition.workingDirectory = narrow(program.parent_path().wstring());

    Session session;
    if (const HRESULT result = session.open(); FAILED(result)) {
      return failure("Le planificateur de tâches de Windows ne répond pas " + why(result) + ".");
    }
    Bstr taskPath(WindowsRenewalScheduler::taskName());
    Bstr xml(wide(renewalTaskXml(definition)));
    VARIANT empty;
    VariantInit(&empty);
    ComPtr<IRegisteredTask> task;
    // Create-or-update replaces a task of the same name, so changing the time takes the same path
    // as switching on. The interactive token means no password is stored and the task runs while
    // the user is logged on.
    const HRESULT result = session.folder()->RegisterTask(
        taskPath.get(), xml.get(), TASK_CREATE_OR_UPDATE, empty, empty,
        TASK_LOGON_INTERACTIVE_TOKEN, empty, task.GetAddressOf());
    if (FAILED(result)) {
      return failure("Windows a refusé d'enregistrer le passage quotidien de velmo " + why(result) +
                     ".");
    }
    return readState(time);
  }

  std::filesystem::path program;
  // A failure code until COM's own result replaces it.
  HRESULT initialized = E_UNEXPECTED;
  SerialWorker worker;  // last: its thread ends first, while the rest still exists
};

WindowsRenewalScheduler::WindowsRenewalScheduler(std::filesystem::path program)
    : thread_(std::make_unique<Thread>(std::move(program))) {}

// Defined here because unique_ptr needs the complete Thread type to destroy it.
WindowsRenewalScheduler::~WindowsRenewalScheduler() = default;

RenewalScheduleResult WindowsRenewalScheduler::state() {
  // The job takes this plain pointer because it may outlast the call after a timeout; what it uses
  // belongs to Thread, whose worker is destroyed first.
  Thread* thread = thread_.get();
  return thread_->run([thread] { return thread->readState(TimeOfDay{}); });
}

RenewalScheduleResult WindowsRenewalScheduler::set(bool enabled, TimeOfDay time) {
  Thread* thread = thread_.get();
  return thread_->run(
      [thread, enabled, time] { return enabled ? thread->add(time) : thread->remove(); });
}

// The name is built from the account's identifier, so it follows the user. It is empty when the
// account cannot be identified.
std::wstring WindowsRenewalScheduler::taskName() {
  const std::wstring sid = currentUserSid();
  return sid.empty() ? std::wstring() : wide(renewalTaskName(narrow(sid)));
}

std::filesystem::path renewerBesideExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (size == 0) return {};
    // A result equal to the buffer's size means the path was cut, so the buffer doubles, from 260
    // to 520 and on, until the path fits with room to spare.
    if (size < path.size()) {
      path.resize(size);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path() / L"velmo-renew.exe";
}

}  // namespace velmo::host
