#include "base/duplicate_members.h"

#include "base/config_problems.h"
#include "base/json.h"

#include <algorithm>
#include <map>
#include <vector>

namespace {

// An object or array being read, and where it stands in the document.
struct Frame {
  bool object = false;
  std::string path;                  // "" for the top level
  std::map<std::string, int> lines;  // object: the line of each member's first name
  bool expecting_name = false;       // object: a string here is a member's name
  std::string name;                  // object: the member whose value comes next
  Json::ArrayIndex index = 0;        // array: the element that comes next
};

std::string child_path(const std::string& path, const std::string& child) {
  return path.empty() ? child : path + "/" + child;
}

class Scanner {
 public:
  Scanner(const std::string& text, ConfigProblems& problems) : text_(text), problems_(problems) {}

  void scan() {
    while (skip_blanks_and_comments()) {
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        Frame frame;
        frame.object = c == '{';
        frame.expecting_name = frame.object;
        frame.path = value_path();
        frames_.push_back(std::move(frame));
        ++at_;
      } else if (c == '}' || c == ']') {
        if (!frames_.empty()) frames_.pop_back();
        ++at_;
      } else if (c == ',') {
        if (!frames_.empty()) {
          Frame& top = frames_.back();
          if (top.object) {
            top.expecting_name = true;
          } else {
            ++top.index;
          }
        }
        ++at_;
      } else if (c == ':') {
        ++at_;
      } else if (c == '"') {
        const int line = line_;
        const std::string token = read_string();
        if (!frames_.empty() && frames_.back().object && frames_.back().expecting_name) name_read(token, line);
      } else {
        skip_scalar();
      }
    }
  }

 private:
  std::string value_path() const {
    if (frames_.empty()) return std::string();
    const Frame& top = frames_.back();
    return child_path(top.path, top.object ? top.name : std::to_string(top.index));
  }

  void name_read(const std::string& token, int line) {
    Frame& top = frames_.back();
    top.expecting_name = false;
    // The name as the reader keeps it: escapes decoded, so "J\u0031" is "J1".
    top.name = token.find('\\') == std::string::npos ? token.substr(1, token.size() - 2)
                                                      : Json::parse_string(token).asString();
    const auto [first, added] = top.lines.emplace(top.name, line);
    if (!added) problems_.given_twice(child_path(top.path, top.name), first->second, line);
  }

  // Moves past white space and comments; false at the end of the text.
  bool skip_blanks_and_comments() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        ++at_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++at_;
      } else if (text_.compare(at_, 2, "//") == 0) {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (text_.compare(at_, 2, "/*") == 0) {
        const std::size_t end = text_.find("*/", at_ + 2);
        const std::size_t stop = end == std::string::npos ? text_.size() : end + 2;
        for (; at_ < stop; ++at_) {
          if (text_[at_] == '\n') ++line_;
        }
      } else {
        return true;
      }
    }
    return false;
  }

  // The string at the current position, quotes included.
  std::string read_string() {
    const std::size_t begin = at_++;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\n') ++line_;
      at_ += text_[at_] == '\\' ? 2 : 1;
    }
    at_ = std::min(at_ + 1, text_.size());
    return text_.substr(begin, at_ - begin);
  }

  // A number, true, false or null.
  void skip_scalar() {
    static const std::string kEnds = ",:{}[]\" \t\r\n/";
    ++at_;
    while (at_ < text_.size() && kEnds.find(text_[at_]) == std::string::npos) ++at_;
  }

  const std::string& text_;
  ConfigProblems& problems_;
  std::size_t at_ = 0;
  int line_ = 1;
  std::vector<Frame> frames_;
};

}  // namespace

void report_duplicate_members(const std::string& text, ConfigProblems& problems) { Scanner(text, problems).scan(); }
