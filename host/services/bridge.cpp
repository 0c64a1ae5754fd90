/*
 * Carries one JSON call from the page to a registered operation and its answer back. handle parses
 * the text, builds a Responder around the id and the send function, then looks the method up by
 * name; parse errors, unknown methods and standard exceptions all leave through that same
 * Responder. An operation may copy it to answer later, since the copies share one state.
 */
#include "services/bridge.h"

namespace velmo::host {

using nlohmann::json;

Responder::Responder(json id, Send send)
    : state_(std::make_shared<State>(State{std::move(id), std::move(send), false})) {}

void Responder::succeed(json result) const {
  if (state_->done) return;
  // Set before sending, so an answer attempted from inside the send function is already ignored.
  state_->done = true;
  state_->send(bridgeAnswer(state_->id, true, result));
}

void Responder::fail(std::string_view reason) const {
  if (state_->done) return;
  state_->done = true;
  state_->send(bridgeAnswer(state_->id, false, json(std::string(reason))));
}

ParsedMessage parseBridgeMessage(std::string_view text) {
  ParsedMessage parsed;
  parsed.id = nullptr;
  if (text.size() > kMaxBridgeMessage) {
    parsed.error = "message trop long";
    return parsed;
  }
  // Depth is bounded by the parser's callback: nesting beyond it is refused before it can
  // exhaust the stack.
  bool tooDeep = false;
  // The outermost value starts at level 0, so the first container refused is one with 65 others
  // around it. Once tooDeep is set, the rest is refused too.
  const json::parser_callback_t limit = [&](int level, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        level > 64) {
      tooDeep = true;
    }
    return !tooDeep;
  };
  // With exceptions off, broken JSON comes back as a discarded value, tested below.
  json message = json::parse(text.begin(), text.end(), limit, false);
  if (tooDeep) {
    parsed.error = "message trop imbriqué";
    return parsed;
  }
  if (message.is_discarded()) {
    parsed.error = "message illisible (JSON attendu)";
    return parsed;
  }
  if (!message.is_object()) {
    parsed.error = "message illisible (objet attendu)";
    return parsed;
  }
  const auto id = message.find("id");
  // Stored before the later checks so that their errors carry it. An id of 1.5, true or null
  // counts as missing.
  if (id != message.end() && (id->is_number_integer() || id->is_string())) parsed.id = *id;
  if (id == message.end() || parsed.id.is_null()) {
    parsed.error = "message sans identifiant";
    return parsed;
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    parsed.error = "message sans opération";
    return parsed;
  }
  json params = json::object();
  if (const auto given = message.find("params"); given != message.end()) {
    if (!given->is_object() && !given->is_null()) {
      parsed.error = "paramètres illisibles (objet attendu)";
      return parsed;
    }
    // A null params is treated like an absent one: the operation gets an empty object.
    if (given->is_object()) params = *given;
  }
  parsed.call = BridgeCall{parsed.id, method->get<std::string>(), std::move(params)};
  return parsed;
}

std::string bridgeAnswer(const json& id, bool ok, const json& result) {
  // Replacement of invalid UTF-8 keeps a hostile text from turning the answer into an exception.
  return json{{"id", id}, {"status", ok ? 0 : 1}, {"result", result}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

void Bridge::add(std::string name, Operation operation) {
  operations_.insert_or_assign(std::move(name), std::move(operation));
}

void Bridge::handle(std::string_view message, Responder::Send send) const {
  ParsedMessage parsed = parseBridgeMessage(message);
  Responder responder(parsed.id, std::move(send));
  if (!parsed.call) {
    responder.fail(parsed.error);
    return;
  }
  const auto operation = operations_.find(parsed.call->method);
  if (operation == operations_.end()) {
    responder.fail("opération inconnue : " + parsed.call->method);
    return;
  }
  try {
    operation->second(parsed.call->params, responder);
  } catch (const std::exception& error) {
    // Ignored if the operation answered before it threw.
    responder.fail(std::string("opération en échec : ") + error.what());
  }
}

}  // namespace velmo::host
