#include "services/series_file_service.h"

#include <exception>

namespace velmo::host {
namespace {

using nlohmann::json;

// More than one page document never watches at once; a page that asks again and again only
// replaces its own older watches.
constexpr std::size_t kMaxWatches = 4;

json contentsJson(const SeriesFile::Contents& contents) {
  return json{{"text", contents.text ? json(*contents.text) : json(nullptr)},
              {"revision", contents.revision}};
}

}  // namespace

SeriesFileService::SeriesFileService(SeriesFile file, ToMainThread toMainThread)
    : state_(std::make_shared<State>(std::move(file))), toMainThread_(std::move(toMainThread)) {}

SeriesFileService::~SeriesFileService() {
  state_->alive = false;
  // Watches still waiting settle, so no promise of the page stays pending (the window may
  // survive the service in tests).
  for (const auto& watch : state_->watches) watch.responder.fail("liste de séries fermée");
  state_->watches.clear();
}

void SeriesFileService::registerOperations(Bridge& bridge) {
  bridge.add("series_file_read", [this](const json&, const Responder& responder) {
    worker_.post([state = state_, toMain = toMainThread_, responder] {
      SeriesFile::Contents contents;
      try {
        contents = state->file.read();
      } catch (const std::exception&) {
        contents.error = "la liste de séries du logiciel est illisible";
      }
      toMain([responder, contents = std::move(contents)] {
        if (!contents.error.empty())
          responder.fail(contents.error);
        else
          responder.succeed(contentsJson(contents));
      });
    });
  });

  bridge.add("series_file_write", [this](const json& params, const Responder& responder) {
    const auto text = params.find("text");
    const auto revision = params.find("revision");
    if (text == params.end() || !text->is_string() || revision == params.end() ||
        !revision->is_string()) {
      responder.fail("paramètres attendus : text et revision (textes)");
      return;
    }
    worker_.post([state = state_, toMain = toMainThread_, responder,
                  text = text->get<std::string>(), revision = revision->get<std::string>()] {
      SeriesFile::WriteResult result;
      try {
        result = state->file.write(text, revision);
      } catch (const std::exception&) {
        result = {};
        result.error = "la liste de séries n'a pas pu être écrite sur le disque";
      }
      toMain([responder, result = std::move(result)] {
        if (!result.error.empty()) {
          responder.fail(result.error);
          return;
        }
        json answer{{"written", result.written}, {"revision", result.current.revision}};
        if (!result.written)
          answer["text"] = result.current.text ? json(*result.current.text) : json(nullptr);
        responder.succeed(std::move(answer));
      });
    });
  });

  bridge.add("series_file_watch", [this](const json& params, const Responder& responder) {
    const auto revision = params.find("revision");
    if (revision == params.end() || !revision->is_string() ||
        revision->get_ref<const std::string&>().size() > 64) {
      responder.fail("paramètre attendu : revision (texte)");
      return;
    }
    auto& watches = state_->watches;
    if (watches.size() >= kMaxWatches) {
      watches.front().responder.fail("surveillance remplacée");
      watches.erase(watches.begin());
    }
    watches.push_back(Watch{revision->get<std::string>(), responder});
    fileChanged();  // it may already be elsewhere
  });
}

void SeriesFileService::fileChanged() {
  if (state_->watches.empty()) return;
  worker_.post([state = state_, toMain = toMainThread_, this] {
    SeriesFile::Contents contents;
    try {
      contents = state->file.read();
    } catch (const std::exception&) {
      return;
    }
    if (!contents.error.empty()) return;  // a list being replaced; the next change tells
    toMain([state, contents = std::move(contents), this] {
      if (state->alive) answerWatches(contents);
    });
  });
}

void SeriesFileService::answerWatches(const SeriesFile::Contents& contents) {
  auto& watches = state_->watches;
  for (auto it = watches.begin(); it != watches.end();) {
    if (it->revision == contents.revision) {
      ++it;
      continue;
    }
    it->responder.succeed(contentsJson(contents));
    it = watches.erase(it);
  }
}

}  // namespace velmo::host
