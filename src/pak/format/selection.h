// SPDX-License-Identifier: MIT
// Which entries a list of PATH operands names, the same way for every
// program: an operand is a literal path or a shell pattern (pattern.h). One
// that names a path of the archive as it stands, as raw bytes or as the
// tools show it (with \xHH, and "\\" where pak shows it so), is that path
// even where it holds pattern bytes; any other is a pattern when it holds
// them. An operand that is some path as pak shows it names only the paths
// shown so: "a\x0ab" the path with a newline, not the one with a
// backslash. Either names the entries at that path or matching it, and
// everything below them; a trailing "/" is ignored.
#ifndef PAK_FORMAT_SELECTION_H
#define PAK_FORMAT_SELECTION_H

#include <cstddef>
#include <string>
#include <vector>

class PakSelection {
 public:
  explicit PakSelection(const std::vector<std::string>& operands);
  bool all() const { return args_.empty(); }
  // Every path of the archive goes through noteLiteral() before the first
  // matches(): it marks the operands that path is at or below as literal.
  void noteLiteral(const std::string& path);
  // Whether path is at or below what an operand names; marks those it is.
  bool matches(const std::string& path);
  // The operands that matched no path, as given.
  std::vector<std::string> unused() const;

 private:
  struct Forms;
  bool matchesOne(size_t i, const std::string& path, const Forms& forms) const;
  std::vector<std::string> args_;  // without trailing "/"
  std::vector<std::string> raw_;   // as given
  std::vector<char> pattern_;      // the operand is matched as a pattern
  std::vector<char> undecided_at_; // ... unless it turns out to be a path
  std::vector<char> by_shown_;     // the operand is some path as pak shows it
  std::vector<char> used_;
  size_t undecided_ = 0;
};

#endif  // PAK_FORMAT_SELECTION_H
