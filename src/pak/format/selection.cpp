// SPDX-License-Identifier: MIT
#include "selection.h"

#include <string_view>

#include "escape.h"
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

}  // namespace

// The forms an operand may name a path by besides its bytes: as pak shows
// it (backslashes doubled) and as pakextract's report shows it.
struct PakSelection::Forms {
  explicit Forms(const std::string& path) {
    special = nameNeedsEscape_pak(path);
    if (!special) return;
    appendShownName_pak(&shown, path);
    if (needsEscape_pak(path)) appendEscaped_pak(&reported, path);
    has_reported = !reported.empty() && reported != shown;
  }
  bool special = false;  // shown other than as it is
  std::string shown;
  std::string reported;
  bool has_reported = false;
};

PakSelection::PakSelection(const std::vector<std::string>& operands)
    : raw_(operands),
      pattern_(operands.size()),
      undecided_at_(operands.size()),
      by_shown_(operands.size()),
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
  if (args_.empty()) return;
  const bool special = nameNeedsEscape_pak(path);
  if (!special && undecided_ == 0) return;
  Forms forms(path);
  for (size_t i = 0; i < args_.size(); i++) {
    const bool shown = special && atOrBelow(forms.shown, args_[i]);
    if (shown) by_shown_[i] = 1;
    if (undecided_at_[i] &&
        (shown || atOrBelow(path, args_[i]) ||
         (forms.has_reported && atOrBelow(forms.reported, args_[i])))) {
      pattern_[i] = undecided_at_[i] = 0;
      undecided_--;
    }
  }
}

bool PakSelection::matchesOne(size_t i, const std::string& path, const Forms& forms) const {
  const std::string& arg = args_[i];
  const std::string& shown = forms.special ? forms.shown : path;
  if (!pattern_[i]) {
    // An operand that is some path as pak shows it names the paths shown
    // so, and no other whose bytes it happens to be.
    if (by_shown_[i]) return atOrBelow(shown, arg);
    return atOrBelow(path, arg) || (forms.has_reported && atOrBelow(forms.reported, arg));
  }
  // The path itself, or a directory above it.
  for (const std::string* text : {&path, forms.special ? &forms.shown : nullptr,
                                  forms.has_reported ? &forms.reported : nullptr}) {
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
  Forms forms(path);
  for (size_t i = 0; i < args_.size(); i++) {
    if (matchesOne(i, path, forms)) {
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
