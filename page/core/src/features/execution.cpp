/*
 * Books the tasks of the plan on the operator's recorder, one request after another. run claims
 * the execution, copies the tasks, fetches the rights token once and then sends a creation for
 * each task, publishing the outcome to the plan after each answer. The running flag keeps two
 * executions apart, and the plan's generation number keeps outcomes out of a plan that has since
 * been cleared.
 */
#include "features/execution.h"

#include "core.h"

namespace velmo::core {
namespace {

constexpr const char* kCreateUnanswered =
    "La création des enregistrements a été interrompue : Free TV (OQEE) ne répond pas.";
constexpr const char* kCreateUnreadable =
    "La création des enregistrements a été interrompue : la réponse de Free TV (OQEE) est "
    "illisible.";

}  // namespace

const char* const kAnotherExecution =
    "Une programmation est déjà en cours : attendez qu'elle se termine, puis réessayez.";

// Leaves rights_proxad as the token or as false, whatever stage failed: no delivery, a body that
// is no JSON object, or no token in it.
Task<std::optional<Json>> Execution::getRightsProxad() {
  HttpRequest request = oqee::rightsRequest(settings().operatorApiBase, core_.session.token);
  HttpResult result = co_await runtime().http(std::move(request));
  auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
  auto token = answer ? oqee::readRights(*answer) : std::nullopt;
  if (!token) {
    rights_proxad = false;
    co_return std::nullopt;
  }
  rights_proxad = *token;
  co_return token;
}

Detached Execution::programmer() { co_await run(); }

Task<bool> Execution::run(bool claimed) {
  if (!claimed && !claim()) {
    core_.dialogs.showError(kAnotherExecution);
    co_return false;
  }
  // Released however the execution ends, unless the caller holds it.
  struct Release {
    Execution& e;
    bool own;
    // Runs at each co_return, and also when an exception leaves the coroutine body, so a claim
    // made here is not left held.
    ~Release() {
      if (own) e.release();
    }
  } release{*this, !claimed};
  Plan& plan = core_.plan;
  loadingProgrammer = true;
  runtime().scrollTo("enregistrements_todo");
  // A reset during the execution does not stop it; the outcomes then go to this copy only.
  std::vector<RecordingTask> tasks = plan.enregistrementsToDo;
  // clearTasks raises the plan's generation, so a differing number tells publish that the plan was
  // emptied or rebuilt.
  const std::uint64_t generation = plan.generation();
  auto publish = [&] {
    if (generation == plan.generation()) plan.enregistrementsToDo = tasks;
  };
  auto failRemaining = [&](const std::string& text) {
    // Tasks already booked keep their state; the rest, including those with an earlier error of
    // their own, get this text.
    for (auto& t : tasks)
      if (!t.done) t.error = text;
    publish();
  };
  const Json profileId = core_.session.selectedProfileId();

  std::optional<Json> rights = co_await getRightsProxad();
  if (!rights) {
    failRemaining(std::string(oqee::kRightsError));
    co_return true;
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    co_await runtime().delay(kPauseBetweenCreationsMs);
    oqee::RecordTask task{tasks[i].channel_id,
                          tasks[i].diffusion_id,
                          tasks[i].start,
                          tasks[i].end,
                          tasks[i].marge_before.value_or(0),
                          tasks[i].marge_after.value_or(0)};
    HttpRequest request = oqee::createRecordRequest(settings().operatorApiBase, task, *rights,
                                                    profileId, core_.session.token);
    HttpResult result = co_await runtime().http(std::move(request));
    if (!result.delivered) {
      failRemaining(kCreateUnanswered);
      co_return true;
    }
    auto answer = oqee::answerObject(result.body);
    oqee::CreateOutcome outcome = answer ? oqee::readCreateRecord(*answer) : oqee::CreateOutcome{};
    if (outcome.kind == oqee::CreateOutcome::Kind::kInvalid) {
      failRemaining(kCreateUnreadable);
      co_return true;
    }
    // A refused creation marks its own task only and the loop goes on, whereas a missing or
    // unreadable answer ends the whole run.
    if (outcome.kind == oqee::CreateOutcome::Kind::kDone)
      tasks[i].done = true;
    else
      tasks[i].error = outcome.error;
    publish();
  }
  co_return true;
}

}  // namespace velmo::core
