// The HTML templates of service/emails/, compiled into the binary (see embed_templates.cmake).
#pragma once

#include <string_view>

namespace velmo::mail {

// The committed HTML of the template named `name` ("check_email", "reminder_email"), or an
// empty view for an unknown name.
std::string_view embeddedTemplate(std::string_view name);

}  // namespace velmo::mail
