/*
 * Fetches the selected profile's recordings from OQEE into `records` and deletes the ticked ones.
 * A tick is a position in `records`, not an id, so it has meaning only against the list it was
 * made on. Deletion therefore works from copies of both, sends its requests one after another,
 * drops the ticks and ends with a fresh fetch, so the screen shows what the service still holds.
 */
#include "features/recordings.h"

#include <algorithm>

#include "core.h"

namespace velmo::core {
namespace {

constexpr const char* kNoProfile = "Choisissez d'abord votre profil Free TV (OQEE).";
constexpr const char* kRecordsUnavailable =
    "La liste de vos enregistrements n'a pas pu être chargée : Free TV (OQEE) ne répond pas ou "
    "sa réponse est illisible. Réessayez dans un instant.";
constexpr const char* kDeleteInterrupted =
    "La suppression des enregistrements a été interrompue : Free TV (OQEE) ne répond pas. La "
    "liste montre les enregistrements qui restent.";

}  // namespace

Task<std::vector<MyRecord>> Recordings::getOQEERecords() {
  showRecordings = true;
  loadingOqeeRecords = true;
  std::vector<MyRecord> loaded;
  const Json* profile = core_.session.selectedProfile();
  if (!profile) {
    core_.dialogs.showError(kNoProfile);
  } else {
    // The request is complete before the wait, so the profile pointer is not used again after the
    // coroutine resumes.
    HttpRequest request =
        oqee::myListRequest(settings().operatorApiBase, core_.session.token, idOf(*profile));
    HttpResult result = co_await runtime().http(std::move(request));
    auto answer = result.delivered ? oqee::answerObject(result.body) : std::nullopt;
    oqee::MyList list =
        answer ? oqee::readMyList(*answer, oqee::channelIdToIcon(core_.channels.channels))
               : oqee::MyList{};
    for (const auto& line : list.skipped) ports().consoleLine(line);
    if (list.outcome == oqee::Outcome::kInvalid) core_.dialogs.showError(kRecordsUnavailable);
    loaded = std::move(list.records);
  }
  // Without a profile `loaded` is still empty, so the shown list is emptied too. The flag falls
  // and the page scrolls in that case as well.
  records = loaded;
  loadingOqeeRecords = false;
  runtime().scrollTo("mes_enregistrements");
  co_return loaded;
}

Detached Recordings::getOQEERecordsCommand() {
  std::vector<MyRecord> ignored = co_await getOQEERecords();
  (void)ignored;
}

void Recordings::toggleSelectedRecord(int index) {
  if (index < 0 || index >= static_cast<int>(records.size())) return;
  auto it = std::find(selectedRecordsIndex.begin(), selectedRecordsIndex.end(), index);
  if (it == selectedRecordsIndex.end())
    selectedRecordsIndex.push_back(index);
  else
    selectedRecordsIndex.erase(it);
}

Detached Recordings::removeRecords() {
  core_.dialogs.showSpinner();
  // The indexes refer to the list on screen when the deletion was asked for.
  const std::vector<int> ticked = selectedRecordsIndex;
  const std::vector<MyRecord> onScreen = records;
  const Json profileId = core_.session.selectedProfileId();
  bool interrupted = false;
  // One undelivered request ends the loop: with three ticks and the second request lost, the third
  // is not sent.
  for (int index : ticked) {
    if (index < 0 || index >= static_cast<int>(onScreen.size())) continue;
    HttpRequest request = oqee::deleteRecordRequest(settings().operatorApiBase,
                                                    onScreen[static_cast<std::size_t>(index)].id,
                                                    profileId, core_.session.token);
    HttpResult result = co_await runtime().http(std::move(request));
    if (!result.delivered) {
      interrupted = true;
      break;
    }
  }
  // The ticks go before the reload because their positions belong to the old list.
  selectedRecordsIndex.clear();
  core_.dialogs.hideSpinner();
  if (interrupted) core_.dialogs.showError(kDeleteInterrupted);
  std::vector<MyRecord> ignored = co_await getOQEERecords();
  (void)ignored;
}

}  // namespace velmo::core
