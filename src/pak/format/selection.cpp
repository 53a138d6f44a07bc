// SPDX-License-Identifier: MIT
#include "selection.h"

#include <string_view>

#include "format.h"
#include "pattern.h"

namespace {

std::string withoutTrailingSlashes(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == '/') n--;
  return s.substr(0, n);
}

bool atOrBelow(const std::string& path, const std::string& arg) {
  if (arg.empty()) return true;
  return path.size() >= arg.size() && path.compare(0, arg.size(), arg) == 0 &&
         (path.size() == arg.size() || path[arg.size()] == '/');
}

std::string shown(const std::string& path) {
  std::string out;
  appendEscaped_pak(&out, path);
  return out;
}

}  // namespace

PakSelection::PakSelection(const std::vector<std::string>& operands)
    : raw_(operands),
      pattern_(operands.size()),
      undecided_at_(operands.size()),
      used_(operands.size()) {
  for (size_t i = 0; i < operands.size(); i++) {
    args_.push_back(withoutTrailingSlashes(operands[i]));
    if (isPattern_pak(args_[i])) {
      pattern_[i] = undecided_at_[i] = 1;
      undecided_++;
    }
  }
}

void PakSelection::noteLiteral(const std::string& path) {
  if (undecided_ == 0) return;
  bool control = needsEscape_pak(path);
  std::string as_shown = control ? shown(path) : std::string();
  for (size_t i = 0; i < args_.size(); i++) {
    if (undecided_at_[i] &&
        (atOrBelow(path, args_[i]) || (control && atOrBelow(as_shown, args_[i])))) {
      pattern_[i] = undecided_at_[i] = 0;
      undecided_--;
    }
  }
}

bool PakSelection::matchesOne(size_t i, const std::string& path, const std::string* as_shown) const {
  const std::string& arg = args_[i];
  if (!pattern_[i])
    return atOrBelow(path, arg) || (as_shown != nullptr && atOrBelow(*as_shown, arg));
  // The path itself, or a directory above it.
  for (const std::string* text : {&path, as_shown}) {
    if (text == nullptr) continue;
    std::string_view view(*text);
    if (matchPattern_pak(arg, view)) return true;
    for (size_t slash = view.find('/'); slash != std::string_view::npos;
         slash = view.find('/', slash + 1))
      if (matchPattern_pak(arg, view.substr(0, slash))) return true;
  }
  return false;
}

bool PakSelection::matches(const std::string& path) {
  if (args_.empty()) return true;
  bool any = false;
  bool control = needsEscape_pak(path);
  std::string as_shown = control ? shown(path) : std::string();
  for (size_t i = 0; i < args_.size(); i++) {
    if (matchesOne(i, path, control ? &as_shown : nullptr)) {
      used_[i] = 1;
      any = true;
    }
  }
  return any;
}

std::vector<std::string> PakSelection::unused() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < raw_.size(); i++)
    if (!used_[i]) out.push_back(raw_[i]);
  return out;
}
