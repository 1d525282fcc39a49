// The manual page velatro(1) against the parser: every option of the command
// line and every exit status is described, and nothing that is not there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <CLI/App.hpp>

#include "velatro/cli.hpp"

namespace velatro {
namespace {

std::string manual() {
  std::ifstream in(std::string(VELATRO_TEST_DIR) + "/../man/velatro.1", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of the section `title` (".SH title") up to the next section.
std::string section(const std::string& page, const std::string& title) {
  std::string head = ".SH " + title + "\n";
  if (page.find(head) == std::string::npos) head = ".SH \"" + title + "\"\n";  // a title of several words
  const std::size_t begin = page.find(head);
  if (begin == std::string::npos) return {};
  const std::size_t end = page.find("\n.SH ", begin + head.size());
  return page.substr(begin + head.size(), end == std::string::npos ? std::string::npos : end - begin - head.size());
}

// The line after each ".TP" of a section: the items it describes.
std::vector<std::string> tags(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find(".TP\n"); at != std::string::npos; at = text.find(".TP\n", at + 1)) {
    const std::size_t begin = at + 4;
    out.push_back(text.substr(begin, text.find('\n', begin) - begin));
  }
  return out;
}

TEST(Manual, DescribesEveryOptionOfTheParserAndNoOther) {
  const std::string page = manual();
  ASSERT_FALSE(page.empty()) << "man/velatro.1 not found";
  std::set<std::string> described;
  const std::regex option(R"(\\-(\\-)?([a-z][a-z\\\-]*))");
  for (const std::string& tag : tags(section(page, "OPZIONI"))) {
    for (std::sregex_iterator it(tag.begin(), tag.end(), option), end; it != end; ++it) {
      std::string name = (*it)[2].str();
      name = std::regex_replace(name, std::regex(R"(\\-)"), "-");
      described.insert(((*it)[1].matched ? "--" : "-") + name);
    }
  }
  CliOptions options;
  const auto app = build_parser(options);
  std::set<std::string> parsed;
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_group().empty()) continue;  // between the program and its own children
    for (const std::string& name : opt->get_lnames()) parsed.insert("--" + name);
    for (const std::string& name : opt->get_snames()) parsed.insert("-" + name);
  }
  EXPECT_EQ(described, parsed);
}

TEST(Manual, DescribesEveryExitStatus) {
  std::set<std::string> described;
  for (const std::string& tag : tags(section(manual(), "STATO D'USCITA"))) described.insert(tag);
  std::set<std::string> statuses;
  for (const int status : {STATUS_OK, STATUS_FAILED, STATUS_USAGE, STATUS_NO_TEXT, STATUS_LEAK, STATUS_UNAVAILABLE})
    statuses.insert(".B " + std::to_string(status));
  EXPECT_EQ(described, statuses);
}

}  // namespace
}  // namespace velatro
