#include "assets/assets.h"

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::assets {
namespace {

std::string ReadInstalled(const std::string& relative) {
  std::ifstream in(std::string(ASSETS_NODE_MODULES) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string_view Asset(std::string_view path) {
  const platform::embed::File* file = Files().Find(path);
  EXPECT_NE(file, nullptr) << path;
  return file ? file->data : std::string_view();
}

std::string WithoutComments(std::string_view css) {
  return std::regex_replace(std::string(css), std::regex(R"(/\*[\s\S]*?\*/)"), "");
}

// The rules of a style sheet that select a class, as class name -> declarations with blanks and
// the last semicolon dropped. The rule pattern admits no braces inside, so the rules nested in an
// at-rule are found too. A class that is selected by more than one rule, or inside a longer
// selector, comes back with a "!" after its name, so that it can never pass for a plain rule.
std::map<std::string, std::string> ClassRules(std::string_view css) {
  const std::string text = WithoutComments(css);
  const std::regex rule(R"(([^{}]+)\{([^{}]*)\})");
  const std::regex class_selector(R"(\.(-?[_a-zA-Z][_a-zA-Z0-9-]*))");
  std::map<std::string, std::string> rules;
  for (auto r = std::sregex_iterator(text.begin(), text.end(), rule); r != std::sregex_iterator();
       ++r) {
    const std::string selector = std::regex_replace((*r)[1].str(), std::regex(R"(^\s+|\s+$)"), "");
    std::string body = (*r)[2];
    std::erase_if(body, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    if (!body.empty() && body.back() == ';') body.pop_back();
    for (auto c = std::sregex_iterator(selector.begin(), selector.end(), class_selector);
         c != std::sregex_iterator(); ++c) {
      std::string name = (*c)[1];
      if (selector != "." + name || rules.contains(name)) name += "!";
      rules[name] = body;
    }
  }
  return rules;
}

const std::map<std::string, std::string> kNineClasses = {
    {"mt-4", "margin-top:1rem"},
    {"flex", "display:flex"},
    {"min-h-screen", "min-height:100vh"},
    {"flex-grow", "flex-grow:1"},
    {"flex-col", "flex-direction:column"},
    {"text-center", "text-align:center"},
    {"text-5xl", "font-size:3rem;line-height:1"},
    {"font-bold", "font-weight:700"},
    {"text-indigo-200", "--tw-text-opacity:1;color:rgb(199210254/var(--tw-text-opacity,1))"},
};

TEST(Assets, TheTreeHoldsExactlyTheFiveFiles) {
  std::vector<std::string_view> paths;
  for (const platform::embed::File& f : Files().files()) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"assets/css/ledger@0.0.1.css",
                                                  "assets/css/ledger@dev.css",
                                                  "assets/css/output@0.0.1.css",
                                                  "assets/css/output@dev.css",
                                                  "assets/js/user@example.com"}));
  EXPECT_TRUE(Files().IsDir("assets"));
  EXPECT_TRUE(Files().IsDir("assets/css"));
  EXPECT_TRUE(Files().IsDir("assets/js"));
}

TEST(Assets, BothStyleSheetsStyleExactlyTheNineClasses) {
  for (std::string_view path : {"assets/css/output@dev.css", "assets/css/output@0.0.1.css"}) {
    SCOPED_TRACE(std::string(path));
    const std::string_view css = Asset(path);
    EXPECT_EQ(ClassRules(css), kNineClasses);
    // The framework's base reset comes first: box sizing of every element, the body margin.
    EXPECT_LT(css.find("box-sizing:"), css.find(".mt-4"));
    std::string squeezed = WithoutComments(css);
    std::erase_if(squeezed, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_NE(squeezed.find("body{margin:0;"), std::string::npos);
  }
}

// The ledger page's sheets carry its own classes and the footer's, which the home page's sheets
// (exactly nine classes, above) do not.
TEST(Assets, TheLedgerSheetsStyleTheLedgerViewAndTheFooter) {
  const std::map<std::string, std::string> some = {
      {"text-3xl", "font-size:1.875rem;line-height:2.25rem"},
      {"whitespace-nowrap", "white-space:nowrap"},
      {"border-dashed", "border-style:dashed"},
      {"fixed", "position:fixed"},    // the footer's
      {"italic", "font-style:italic"},  // the footer's
      {"font-bold", "font-weight:700"},
  };
  for (std::string_view path : {"assets/css/ledger@dev.css", "assets/css/ledger@0.0.1.css"}) {
    SCOPED_TRACE(std::string(path));
    const std::map<std::string, std::string> rules = ClassRules(Asset(path));
    for (const auto& [name, body] : some) {
      EXPECT_EQ(rules.contains(name) ? rules.at(name) : "(none)", body) << name;
    }
    EXPECT_FALSE(rules.contains("text-5xl"));  // the home page's heading only
  }
  EXPECT_EQ(Asset("assets/css/ledger@0.0.1.css").find('\n'), std::string_view::npos);
}

TEST(Assets, OneSheetIsLaidOutForReadingTheOtherCompact) {
  const std::string_view readable = Asset("assets/css/output@dev.css");
  const std::string_view compact = Asset("assets/css/output@0.0.1.css");
  EXPECT_NE(readable.find("\n  margin-top: 1rem;\n"), std::string_view::npos);
  EXPECT_NE(readable.find("/*\n"), std::string_view::npos);  // the framework's explanations
  EXPECT_NE(compact.find(".mt-4{margin-top:1rem}"), std::string_view::npos);
  EXPECT_EQ(compact.find('\n'), std::string_view::npos);
}

TEST(Assets, TheScriptIsThePublishedHtmxReleaseUnchanged) {
  const std::string_view script = Asset("assets/js/user@example.com");
  EXPECT_EQ(script.size(), 49567u);
  EXPECT_EQ(script, ReadInstalled("htmx.org/dist/htmx.min.js"));
  EXPECT_NE(ReadInstalled("htmx.org/package.json").find("\"version\": \"2.0.2\""),
            std::string::npos);
  EXPECT_NE(script.find("version:\"2.0.2\""), std::string_view::npos);
}

}  // namespace
}  // namespace vmledger::assets
