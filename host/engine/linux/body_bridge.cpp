// Forwarded bodies pulled by the page over script messages, each pull with a single-use token.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/linux/gtk_webkit_engine.h"
#include "services/body_chunk.h"

namespace velmo::host::gtk {

struct GtkWebkitEngine::Chunk : BodyChunk {};

// How far a body's reading thread may run ahead of the page: it stops once kPullsInFlight
// chunks wait on the main thread, and goes on as the page takes them.
struct ReadingPace {
  std::mutex lock;
  std::condition_variable room;
  std::size_t unclaimed = 0;  // chunks read and not yet answered to a pull
  bool stop = false;          // the reader is gone
};

// One body being pulled. Its reading thread hands each chunk to the main thread, which owns
// everything here.
struct GtkWebkitEngine::Reader {
  std::shared_ptr<ByteQueue> body;
  std::shared_ptr<ReadingPace> pace = std::make_shared<ReadingPace>();
  std::deque<std::shared_ptr<Chunk>> ready;  // read, in order, waiting for their pulls
  bool ended = false;
  bool first = true;
  std::optional<std::string> failure;  // the body was cut: every later pull fails with it
  std::deque<Pull> waiting;

  ~Reader() {
    {
      std::lock_guard guard(pace->lock);
      pace->stop = true;
    }
    pace->room.notify_all();
    for (const Pull& pull : waiting) {  // unanswered: WebKit answers them with undefined
      webkit_script_message_reply_unref(pull.reply);
      g_object_unref(pull.context);
    }
  }
};

void GtkWebkitEngine::registerBodyPulls() {
  webkit_user_content_manager_register_script_message_handler_with_reply(scripts_, kBodyPullHandler,
                                                                         nullptr);
  g_signal_connect(scripts_,
                   (std::string("script-message-with-reply-received::") + kBodyPullHandler).c_str(),
                   G_CALLBACK(onBodyPull), this);
}

void GtkWebkitEngine::serve_endpoint_impl(MessageHandler messages, StreamHandler streams) {
  messages_ = std::move(messages);
  streams_ = std::move(streams);
  pulls_ = std::make_unique<BodyPulls>(
      [this](std::string_view token) {
        return streams_ ? streams_("token/" + std::string(token)) : nullptr;
      },
      std::chrono::seconds(60), [this](const ByteQueue& body) { readers_.erase(&body); });
  if (sweepSource_ == 0) sweepSource_ = g_timeout_add_seconds(10, onSweep, this);
}

gboolean GtkWebkitEngine::onSweep(gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  if (engine->pulls_) engine->pulls_->dropIdle();
  return G_SOURCE_CONTINUE;
}

void GtkWebkitEngine::dropBodies() {
  if (pulls_) pulls_->dropAll();
  auto reading = std::move(readers_);
  readers_.clear();
  for (auto& [body, reader] : reading) reader->body->close();
}

// window.webkit.messageHandlers.velmoBody.postMessage({token, cancel}) → {bytes, next, also}:
// the next chunk of a forwarded body in base64, and the token for a later pull (null once the
// body ended); the first answer brings the tokens of further pulls (`also`), so the page keeps
// several on their way and the messages' travel overlaps. Pulls are answered in the order they
// came; a body that could not be read answers its pulls with an error.
// Chunks are read and encoded off the main thread, since a read may wait on the peer, up to
// four ahead of the pulls they answer, so that the transfer and the encoding overlap the page.s
// work.
gboolean GtkWebkitEngine::onBodyPull(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  auto* engine = static_cast<GtkWebkitEngine*>(self);
  std::string token;
  bool cancel = false;
  if (jsc_value_is_object(message)) {
    JSCValue* field = jsc_value_object_get_property(message, "token");
    if (jsc_value_is_string(field)) {
      gchar* text = jsc_value_to_string(field);
      token = text;
      g_free(text);
    }
    g_object_unref(field);
    JSCValue* stop = jsc_value_object_get_property(message, "cancel");
    cancel = jsc_value_is_boolean(stop) && jsc_value_to_boolean(stop);
    g_object_unref(stop);
  }
  std::shared_ptr<ByteQueue> body = engine->pulls_ ? engine->pulls_->claim(token) : nullptr;
  if (!body) {
    webkit_script_message_reply_return_error_message(reply, "corps de réponse inconnu");
    return TRUE;
  }
  auto found = engine->readers_.find(body.get());
  if (cancel) {
    if (found != engine->readers_.end()) engine->readers_.erase(found);
    body->close();  // ends the transfer behind it
    JSCValue* nothing = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
    return TRUE;
  }
  if (found == engine->readers_.end()) {  // the body's first pull
    found = engine->readers_.emplace(body.get(), std::make_shared<Reader>()).first;
    found->second->body = std::move(body);
    engine->readAhead(found->second);
  }
  const std::shared_ptr<Reader> reader = found->second;  // deliver() may forget it
  reader->waiting.push_back(Pull{webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
  engine->deliver(reader);
  return TRUE;
}

void GtkWebkitEngine::readAhead(const std::shared_ptr<Reader>& reader) {
  struct Done {
    std::weak_ptr<Reader> reader;
    std::shared_ptr<Chunk> chunk;
    GtkWebkitEngine* engine;
    std::shared_ptr<bool> alive;
  };
  // One thread per body for its whole reading, not GLib's shared pool: a read may wait on a
  // slow peer for up to the stall limit, and a few of those must not hold up the pool's other
  // users. It reads ahead of the pulls, so a pull finds its chunk ready.
  try {
    std::thread([weak = std::weak_ptr<Reader>(reader), body = reader->body, pace = reader->pace,
                 engine = this, alive = alive_] {
      while (true) {
        {
          std::unique_lock guard(pace->lock);
          pace->room.wait(
              guard, [&] { return pace->stop || pace->unclaimed < BodyPulls::kPullsInFlight; });
          if (pace->stop) return;
          ++pace->unclaimed;
        }
        auto chunk = std::make_shared<Chunk>();
        static_cast<BodyChunk&>(*chunk) =
            readBodyChunk(*body, BodyPulls::kChunkBytes, BodyPulls::kGather);
        const bool last = chunk->ended;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
              std::unique_ptr<Done> finished(static_cast<Done*>(data));
              const auto reader = finished->reader.lock();
              if (*finished->alive && reader) {
                reader->ready.push_back(std::move(finished->chunk));
                finished->engine->deliver(reader);
              }
              return G_SOURCE_REMOVE;
            },
            new Done{weak, std::move(chunk), engine, alive}, nullptr);
        if (last) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the body is closed, which ends its transfer, and the page's read
    // fails rather than taking what it got for the whole body.
    reader->body->close();
    auto failed = std::make_shared<Chunk>();
    failed->ended = true;
    failed->failure = std::string(kChunkUnreadable);
    reader->ready.push_back(std::move(failed));
  }
}

namespace {

void answerError(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

}  // namespace

// Answers the waiting pulls, in order, with what has been read: {bytes, next} and, on the
// body's first answer, `also` (the tokens of the further pulls the page keeps on their way).
void GtkWebkitEngine::deliver(const std::shared_ptr<Reader>& reader) {
  while (!reader->waiting.empty() && (!reader->ready.empty() || reader->ended) && pulls_) {
    const Pull pull = reader->waiting.front();
    reader->waiting.pop_front();
    const auto release = [&pull] {
      webkit_script_message_reply_unref(pull.reply);
      g_object_unref(pull.context);
    };
    std::shared_ptr<Chunk> chunk;
    if (!reader->ended) {  // the next chunk is this pull's; the reading thread may read another
      chunk = std::move(reader->ready.front());
      reader->ready.pop_front();
      {
        std::lock_guard guard(reader->pace->lock);
        --reader->pace->unclaimed;
      }
      reader->pace->room.notify_all();
    }
    if (chunk && chunk->failure) {
      reader->ended = true;
      reader->failure = chunk->failure;
    }
    if (reader->failure) {  // every pull still waiting learns that the body was cut
      answerError(pull.reply, *reader->failure);
      release();
      continue;
    }
    if (chunk && chunk->ended) {
      reader->ended = true;
      reader->body->close();
    }
    std::vector<std::string> tokens;
    if (!reader->ended) {
      for (std::size_t i = reader->first ? BodyPulls::kPullsInFlight : 1; i > 0; --i) {
        std::optional<std::string> token = pulls_->resume(reader->body);
        if (!token) {  // no token could be drawn: the body was closed, the read fails
          reader->ended = true;
          reader->failure = "le logiciel n’a pas pu tirer de jeton aléatoire";
          break;
        }
        tokens.push_back(std::move(*token));
      }
      reader->first = false;
    }
    if (reader->failure) {
      answerError(pull.reply, *reader->failure);
      release();
      continue;
    }
    JSCValue* value = jsc_value_new_object(pull.context, nullptr, nullptr);
    JSCValue* bytes = jsc_value_new_string(pull.context, chunk ? chunk->base64.c_str() : "");
    jsc_value_object_set_property(value, "bytes", bytes);
    g_object_unref(bytes);
    JSCValue* next = tokens.empty() ? jsc_value_new_null(pull.context)
                                    : jsc_value_new_string(pull.context, tokens[0].c_str());
    jsc_value_object_set_property(value, "next", next);
    g_object_unref(next);
    if (tokens.size() > 1) {
      GPtrArray* also = g_ptr_array_new_with_free_func(g_object_unref);
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        g_ptr_array_add(also, jsc_value_new_string(pull.context, tokens[i].c_str()));
      }
      JSCValue* list = jsc_value_new_array_from_garray(pull.context, also);
      jsc_value_object_set_property(value, "also", list);
      g_object_unref(list);
      g_ptr_array_unref(also);
    }
    webkit_script_message_reply_return_value(pull.reply, value);
    g_object_unref(value);
    release();
  }
  // An ended body whose pulls are all answered is forgotten; later pulls with its remaining
  // tokens find it closed and get its end again.
  if (reader->ended && reader->waiting.empty()) readers_.erase(reader->body.get());
}

}  // namespace velmo::host::gtk
