# Writes the BIP-39 English word list (one word per line) as a C++ source,
# so the library carries the list without reading a file at run time.
# Usage: cmake -DINPUT=list.txt -DOUTPUT=out.cpp -P embed_word_list.cmake
file(STRINGS ${INPUT} words)
list(LENGTH words count)
if(NOT count EQUAL 2048)
  message(FATAL_ERROR "${INPUT}: expected 2048 words, found ${count}")
endif()
set(body "")
foreach(word IN LISTS words)
  if(NOT word MATCHES "^[a-z]+$")
    message(FATAL_ERROR "${INPUT}: not a lower-case word: '${word}'")
  endif()
  string(APPEND body "    \"${word}\",\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from base/crypto/data/bip39-english.txt; do not edit.
#include <array>
#include <string_view>

namespace quillmarsh::crypto::detail {

extern const std::array<std::string_view, 2048> bip39_english_words;
const std::array<std::string_view, 2048> bip39_english_words = {
${body}};

}  // namespace quillmarsh::crypto::detail
")
# Only touch the output when it changed, so an unchanged list rebuilds nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
