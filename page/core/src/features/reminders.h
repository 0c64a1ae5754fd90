// Renewal reminders with the companion service: the verified e-mail address and its code, the
// reminder day, and the reminders already registered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "features/feature.h"

namespace velmo::core {

struct NotificationDate {
  std::string dateYYYYMMDD;
  std::string dateFormatted;
};

class Reminders : public Feature {
 public:
  using Feature::Feature;

  std::vector<NotificationDate> possibleNotificationDates() const;
  std::string selectedNotificationDateFormatted() const;
  std::optional<Json> renewPayload() const;

  void notifyMe();
  void nextActionAfterCheckEmail();
  void setCode(std::string_view typed);
  Detached getReminders();

  bool watch();

  std::string email;
  std::string code;
  std::string selectedNotificationDate;
  Json existingReminders = Json::array();

 private:
  bool serviceAnswerOk(const HttpResult& result, const char* pendingAction);
  Detached setReminder();
  Detached checkEmail();
  std::vector<std::string> seenNotificationDates_;
};

}  // namespace velmo::core
