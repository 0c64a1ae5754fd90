# Writes a C++ source holding the given files as byte arrays, so the service reads its e-mail
# templates from its own binary. Run as: cmake -DOUTPUT=x.cpp -DINPUTS="a.html;b.html" -P this
cmake_minimum_required(VERSION 3.25)
set(body "")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME_WE)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kData${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kData${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from service/emails/*.html by embed_templates.cmake: do not edit.
#include \"embedded_templates.h\"

#include <array>
#include <utility>

namespace velmo::mail {
namespace {
${body}
constexpr std::array<std::pair<std::string_view, std::string_view>, ${index}> kTemplates{{
${table}}};
}  // namespace

std::string_view embeddedTemplate(std::string_view name) {
  for (const auto& [key, value] : kTemplates) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace velmo::mail
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
