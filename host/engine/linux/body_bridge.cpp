// Forwarded bodies pulled by the page over script messages, each pull with a single-use token.
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/linux/gtk_webkit_engine.h"

namespace velmo::host::gtk {

struct GtkWebkitEngine::Chunk {
  std::string base64;
  bool ended = false;
};

// One body being pulled. The reading thread writes `ahead` before handing it back; the rest
// is the main thread's.
struct GtkWebkitEngine::Reader {
  std::shared_ptr<ByteQueue> body;
  std::shared_ptr<Chunk> ahead;  // set once read
  bool reading = false;
  bool ended = false;
  bool first = true;
  std::deque<Pull> waiting;

  ~Reader() {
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
}

// window.webkit.messageHandlers.velmoBody.postMessage({token, cancel}) → {bytes, next, also}:
// the next chunk of a forwarded body in base64, and the token for a later pull (null once the
// body ended); the first answer brings a second one (`also`), so the page keeps two pulls on
// their way and the messages' travel overlaps. Pulls are answered in the order they came.
// Chunks are read and encoded off the main thread, since a read may wait on the peer, each one
// ahead of the pull it answers, so that the transfer and the encoding overlap the page's work.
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
  reader->reading = true;
  struct Done {
    std::weak_ptr<Reader> reader;
    std::shared_ptr<ByteQueue> body;
    std::shared_ptr<Chunk> chunk;
    GtkWebkitEngine* engine;
    std::shared_ptr<bool> alive;
  };
  auto* done = new Done{reader, reader->body, std::make_shared<Chunk>(), this, alive_};
  // A thread of its own, not GLib's shared pool: a read may wait on a slow peer for up to the
  // stall limit, and a few of those must not hold up the pool's other users.
  try {
    std::thread([done] {
      try {
        std::vector<char> raw(BodyPulls::kChunkBytes);
        const std::size_t got =
            done->body->readGathered(raw.data(), raw.size(), BodyPulls::kGather);
        done->chunk->ended = got == 0 || done->body->exhausted();
        // Script messages carry text, numbers and plain objects, not byte arrays: the chunk
        // goes as base64, which the page decodes natively.
        gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), got);
        done->chunk->base64 = text;
        g_free(text);
      } catch (const std::bad_alloc&) {
        // Out of memory for a chunk: as with no thread, the body ends as cut, and nothing
        // leaves this thread as an exception (that would end the whole program).
        done->body->close();
        done->chunk->base64.clear();
        done->chunk->ended = true;
      }
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            std::unique_ptr<Done> finished(static_cast<Done*>(data));
            const auto reader = finished->reader.lock();
            if (*finished->alive && reader) {
              reader->reading = false;
              reader->ahead = std::move(finished->chunk);
              finished->engine->deliver(reader);
            }
            return G_SOURCE_REMOVE;
          },
          done, nullptr);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the body is closed, so its end reports the transfer as cut rather
    // than the page taking what it got for the whole body.
    delete done;
    reader->body->close();
    reader->reading = false;
    reader->ahead = std::make_shared<Chunk>();
    reader->ahead->ended = true;
  }
}

// Answers the waiting pulls, in order, with what has been read.
void GtkWebkitEngine::deliver(const std::shared_ptr<Reader>& reader) {
  while (!reader->waiting.empty() && (reader->ahead || reader->ended) && pulls_) {
    const Pull pull = reader->waiting.front();
    reader->waiting.pop_front();
    JSCValue* bytes =
        jsc_value_new_string(pull.context, reader->ended ? "" : reader->ahead->base64.c_str());
    JSCValue* value = jsc_value_new_object(pull.context, nullptr, nullptr);
    jsc_value_object_set_property(value, "bytes", bytes);
    std::vector<JSCValue*> tokens;
    if (!reader->ended && reader->ahead->ended) {
      reader->ended = true;
      reader->body->close();
    }
    if (reader->ended) {
      tokens.push_back(jsc_value_new_null(pull.context));
    } else {
      for (int i = reader->first ? 2 : 1; i > 0; --i) {
        tokens.push_back(jsc_value_new_string(pull.context, pulls_->resume(reader->body).c_str()));
      }
      reader->first = false;
    }
    reader->ahead.reset();
    if (!reader->ended && !reader->reading) readAhead(reader);
    jsc_value_object_set_property(value, "next", tokens[0]);
    if (tokens.size() > 1) jsc_value_object_set_property(value, "also", tokens[1]);
    webkit_script_message_reply_return_value(pull.reply, value);
    for (JSCValue* token : tokens) g_object_unref(token);
    g_object_unref(value);
    g_object_unref(bytes);
    webkit_script_message_reply_unref(pull.reply);
    g_object_unref(pull.context);
  }
  // An ended body whose pulls are all answered is forgotten; later pulls with its remaining
  // tokens find it closed and get its end again.
  if (reader->ended && reader->waiting.empty()) readers_.erase(reader->body.get());
}

}  // namespace velmo::host::gtk
