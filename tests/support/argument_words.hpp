#pragma once

#include <string>
#include <utility>
#include <vector>

// Argument words as main() receives them: argv[0] is a program name, argv[argc] is null. The
// object owns the texts, so `argv()` stays valid while it lives.
class ArgumentWords {
 public:
  explicit ArgumentWords(std::vector<std::string> words) : texts_(std::move(words)) {
    texts_.insert(texts_.begin(), "quillmere");
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ArgumentWords(const ArgumentWords&) = delete;
  ArgumentWords& operator=(const ArgumentWords&) = delete;

  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};
