// The page's dialogs and the frame's menu: shown by many features, owned by none of them.
#pragma once

#include <string>
#include <string_view>

namespace velmo::core {

struct Modal {
  bool show = false;
};
struct MessageModal {
  bool show = false;
  std::string message;
};
struct CheckEmailModal {
  bool show = false;
  std::string action = "setReminder";
};

struct Dialogs {
  Modal quota;
  MessageModal spinner;
  CheckEmailModal check_email;
  Modal success_reminder;
  MessageModal error;
  Modal marges;
  Modal remove_records;
  Modal update;
  bool menuOpen = false;

  bool anyOpen() const {
    return quota.show || spinner.show || check_email.show || success_reminder.show || error.show ||
           marges.show || remove_records.show || update.show;
  }
  // The `show` flag of a dialog entry by its name, or nullptr.
  bool* showFlag(std::string_view entry);
  void showError(std::string message) {
    error.message = std::move(message);
    error.show = true;
  }
  // A spinner without a message: the text of an earlier wait never stays for the next one.
  void showSpinner(std::string message = {}) {
    spinner.message = std::move(message);
    spinner.show = true;
  }
  void hideSpinner() {
    spinner.show = false;
    spinner.message.clear();
  }
};

}  // namespace velmo::core
