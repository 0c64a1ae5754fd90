// The scheduled task's text, read back with an XML parser field by field: Wine's Task Scheduler
// keeps neither triggers nor actions, so this is where they are checked.
#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "services/renewal_task_definition.h"

namespace velmo::host {
namespace {

// Every element's text and attributes by its path ("Task/Settings/Enabled"), in document order.
struct Parsed {
  // A list for each path, so that an element written twice shows up as two entries instead of
  // overwriting the first.
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, std::string> attributes;  // "path@name"
  // The elements open at this moment, outermost first; empty again after a well-formed document.
  std::vector<std::string> path;
  // Text since the last tag. For an element without children that is its whole content; for a
  // container it is only what follows its last child.
  std::string text;
  std::string error;
};

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& part : path) out += (out.empty() ? "" : "/") + part;
  return out;
}

Parsed parse(const std::string& xml) {
  Parsed parsed;
  // Namespaces are told apart by expat: the element's local name comes after the separator.
  XML_Parser parser = XML_ParserCreateNS("UTF-8", '|');
  XML_SetUserData(parser, &parsed);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& p = *static_cast<Parsed*>(data);
        // With a namespace, the name arrives as the namespace address, a bar and the local name;
        // the part after the bar is what goes into the path.
        std::string local = name;
        if (const auto bar = local.find('|'); bar != std::string::npos) {
          if (local.substr(0, bar) != "http://schemas.microsoft.com/windows/2004/02/mit/task") {
            // Recorded instead of thrown, because this handler is called from a C library. Parsing
            // goes on, and the tests look at the error before any field.
            p.error = "element outside the task namespace: " + local;
          }
          local = local.substr(bar + 1);
        }
        p.path.push_back(local);
        // Expat passes names and values alternately in one array that ends with a null pointer,
        // hence the step of two.
        for (int i = 0; attributes[i] != nullptr; i += 2) {
          p.attributes[joined(p.path) + "@" + attributes[i]] = attributes[i + 1];
        }
        p.text.clear();
      },
      [](void* data, const XML_Char*) {
        auto& p = *static_cast<Parsed*>(data);
        // Stored before the pop, while the path still ends with the element being closed.
        p.texts[joined(p.path)].push_back(p.text);
        p.text.clear();
        p.path.pop_back();
      });
  // Expat may hand over one run of text in several pieces, for instance around an escaped
  // character, so the pieces are appended.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    static_cast<Parsed*>(data)->text.append(text, static_cast<std::size_t>(length));
  });
  // The declaration says UTF-16 (the service is handed UTF-16); the bytes here are UTF-8.
  std::string body = xml;
  const auto declaration = body.find("?>");
  if (declaration != std::string::npos) body.erase(0, declaration + 2);
  // The final 1 says that no more data follows, so a document cut short is reported as an error.
  if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_ERROR) {
    parsed.error = XML_ErrorString(XML_GetErrorCode(parser));
  }
  XML_ParserFree(parser);
  return parsed;
}

// A missing or repeated element comes back as a marker such as "<absent>" or "<2 times>", which
// makes the comparison fail with a readable message instead of an exception.
std::string only(const Parsed& parsed, const std::string& path) {
  const auto found = parsed.texts.find(path);
  if (found == parsed.texts.end()) return "<absent>";
  if (found->second.size() != 1) return "<" + std::to_string(found->second.size()) + " times>";
  return found->second.front();
}

// A complete, valid definition that tests copy and alter. The accented folder name also takes
// non-ASCII text through the writer and the parser.
RenewalTaskDefinition zoe() {
  RenewalTaskDefinition d;
  d.time = {21, 5};
  d.startDay = "2026-03-11";
  d.userId = "S-1-5-21-1004336348-1177238915-682003330-1001";
  d.program = R"(C:\Users\Zoé\AppData\Local\Programs\velmo\velmo-renew.exe)";
  d.workingDirectory = R"(C:\Users\Zoé\AppData\Local\Programs\velmo)";
  return d;
}

TEST(RenewalTaskXml, EveryFieldAsTheSchedulerReadsIt) {
  const auto d = zoe();
  const std::string xml = renewalTaskXml(d);
  const Parsed task = parse(xml);
  ASSERT_EQ(task.error, "") << xml;
  // Checked on the raw text, since parse() cuts the declaration off before expat sees it.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>", 0), 0u);
  EXPECT_EQ(task.attributes.at("Task@version"), "1.2");

  struct Field {
    const char* path;
    std::string value;
  };
  const Field fields[] = {
      // Daily, at the chosen time, in the computer's local time (no zone suffix).
      {"Task/Triggers/CalendarTrigger/StartBoundary", "2026-03-11T21:05:00"},
      {"Task/Triggers/CalendarTrigger/ScheduleByDay/DaysInterval", "1"},
      {"Task/Triggers/CalendarTrigger/Enabled", "true"},
      // Missed while the computer was off or the user away: run as soon as possible.
      {"Task/Settings/StartWhenAvailable", "true"},
      {"Task/Settings/DisallowStartIfOnBatteries", "false"},
      {"Task/Settings/StopIfGoingOnBatteries", "false"},
      {"Task/Settings/MultipleInstancesPolicy", "IgnoreNew"},
      {"Task/Settings/Enabled", "true"},
      {"Task/Settings/ExecutionTimeLimit", "PT1H"},
      // Only while the user is logged on, with no stored password, never elevated.
      {"Task/Principals/Principal/UserId", d.userId},
      {"Task/Principals/Principal/LogonType", "InteractiveToken"},
      {"Task/Principals/Principal/RunLevel", "LeastPrivilege"},
      {"Task/RegistrationInfo/Description", renewalTaskDescription(d.time)},
      {"Task/RegistrationInfo/Author", "velmo"},
      // The program quoted as one word: its folder may hold spaces.
      {"Task/Actions/Exec/Command", "\"" + d.program + "\""},
      {"Task/Actions/Exec/Arguments", "--notify"},
      {"Task/Actions/Exec/WorkingDirectory", d.workingDirectory},
  };
  // Each comparison goes through only(), so it also proves that the element occurs exactly once.
  for (const auto& field : fields) EXPECT_EQ(only(task, field.path), field.value) << field.path;

  EXPECT_EQ(task.attributes.at("Task/Principals/Principal@id"),
            task.attributes.at("Task/Actions@Context"))
      << "the action runs as the principal defined above";
  // No end boundary, so the daily trigger does not expire; no group either, so the principal is
  // the single user named above.
  EXPECT_EQ(task.texts.count("Task/Triggers/CalendarTrigger/EndBoundary"), 0u);
  EXPECT_EQ(task.texts.count("Task/Principals/Principal/GroupId"), 0u);
  // Takes the time from the description after escaping and parsing, so the round trip holds for
  // the stored task and not just for the bare sentence.
  const auto described = timeOfDescription(only(task, "Task/RegistrationInfo/Description"));
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->hour, 21);
  EXPECT_EQ(described->minute, 5);
}

TEST(RenewalTaskXml, HostileValuesStayText) {
  struct Case {
    const char* what;
    std::string program;
  };
  const Case cases[] = {
      {"markup in a folder name", R"(C:\Users\<b>&amp;</b>\velmo-renew.exe)"},
      {"a quote that would end the command", R"(C:\Users\a" /c calc "\velmo-renew.exe)"},
      {"an element closed early", R"(C:\x</Command><Arguments>--evil</Arguments>\velmo-renew.exe)"},
      {"apostrophes and spaces", R"(C:\Program Files\l'été\velmo-renew.exe)"},
      {"a control character", std::string("C:\\a\x01"
                                          "b\\velmo-renew.exe")},
  };
  for (const auto& c : cases) {
    RenewalTaskDefinition d = zoe();
    d.program = c.program;
    // The same hostile text goes into three fields, so each of them has to be escaped; being a
    // plausible folder or user does not matter here.
    d.workingDirectory = c.program;
    d.userId = c.program;
    const Parsed task = parse(renewalTaskXml(d));
    ASSERT_EQ(task.error, "") << c.what;
    // Parsing undoes the escaping, so the value must come back unchanged: the literal &amp; in the
    // first case returns as those five characters, not as a single ampersand.
    std::string expected = c.program;
    std::erase(expected, '\x01');  // XML 1.0 cannot carry it
    EXPECT_EQ(only(task, "Task/Actions/Exec/Command"), "\"" + expected + "\"") << c.what;
    EXPECT_EQ(only(task, "Task/Actions/Exec/WorkingDirectory"), expected) << c.what;
    EXPECT_EQ(only(task, "Task/Principals/Principal/UserId"), expected) << c.what;
    // The third case tries to add its own Arguments element. Had it become markup, only() would
    // report a repeated element or another value.
    EXPECT_EQ(only(task, "Task/Actions/Exec/Arguments"), "--notify") << c.what;
  }
}

TEST(RenewalTaskXml, TimesAcrossTheDay) {
  // 09:05 needs a leading zero in both parts, and 00:00 and 23:59 are the two ends of the day.
  for (const TimeOfDay time :
       {TimeOfDay{0, 0}, TimeOfDay{7, 30}, TimeOfDay{9, 5}, TimeOfDay{23, 59}}) {
    RenewalTaskDefinition d = zoe();
    d.time = time;
    const Parsed task = parse(renewalTaskXml(d));
    const std::string boundary = only(task, "Task/Triggers/CalendarTrigger/StartBoundary");
    const auto back = timeOfStartBoundary(boundary);
    ASSERT_TRUE(back.has_value()) << boundary;
    EXPECT_EQ(back->hour, time.hour) << boundary;
    EXPECT_EQ(back->minute, time.minute) << boundary;
    // The first 11 characters are the start day and the T: changing the time must leave the given
    // day alone, even at midnight.
    EXPECT_EQ(boundary.substr(0, 11), "2026-03-11T");
  }
}

}  // namespace
}  // namespace velmo::host
