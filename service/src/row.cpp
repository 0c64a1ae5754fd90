/*
 * Gives a result row's values by position or by column name.
 */
#include "velmo/service/store.h"

namespace velmo::service {

Row::Row(std::shared_ptr<const std::vector<std::string>> names,
         std::vector<std::optional<std::string>> values)
    : names_(std::move(names)), values_(std::move(values)) {}

// An index past the end throws std::out_of_range.
const std::optional<std::string>& Row::operator[](std::size_t index) const {
  return values_.at(index);
}

// An unknown column and a NULL value both give no value; of duplicate names, the first wins.
std::optional<std::string> Row::get(std::string_view column) const {
  if (!names_) return std::nullopt;
  for (std::size_t i = 0; i < names_->size() && i < values_.size(); ++i) {
    if ((*names_)[i] == column) return values_[i];
  }
  return std::nullopt;
}

// NULL, an unknown column and empty text look alike here.
std::string Row::text(std::string_view column) const { return get(column).value_or(""); }

}  // namespace velmo::service
