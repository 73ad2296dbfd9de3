/*
 * Turns text into BERT WordPiece ids. basic_words() works on code points: it drops junk, spaces
 * out CJK ideographs, lower-cases, strips accents and splits at punctuation. append_pieces() then
 * cuts each word greedily into the longest vocabulary pieces, and encode() wraps the piece ids in
 * [CLS] and [SEP] within a length limit. The vocabulary map built by the constructor is the only
 * state, and it is only read afterwards. ICU supplies the UTF-8 handling, the character classes
 * and the NFD normalisation.
 */
#include "embedding/wordpiece_tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fstream>
#include <sstream>

#include "base/errors.h"
#include "base/text.h"

namespace korvane::embedding {

namespace {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    // U8_NEXT yields a negative value for an ill-formed sequence. That value is replaced with
    // U+FFFD, which basic_words then drops.
    U8_NEXT(bytes, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t len = 0;
  // U8_APPEND_UNSAFE writes 1 to 4 bytes with no bounds check. The 4-byte buffer is enough for any
  // code point.
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

bool is_whitespace(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') return true;
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool is_control(char32_t c) {
  // Tab, newline and carriage return are treated as white space, not control characters.
  // basic_words tests is_control first, so without this exclusion they would be dropped and would
  // merge the words on either side.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_GENERAL_OTHER_TYPES:  // unassigned
      return true;
    default:
      return false;
  }
}

// ASCII symbols count as punctuation too ("$", "^", "`"), as the vocabulary was built so.
bool is_punctuation(char32_t c) {
  // These are the ASCII ranges '!' to '/', ':' to '@', '[' to '`' and '{' to '~'.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Canonical decomposition without the non-spacing marks.
std::u32string strip_accents(const std::u32string& word) {
  // Pure ASCII words have no accents, so they skip ICU entirely.
  bool ascii = true;
  for (char32_t c : word) ascii = ascii && c < 0x80;
  if (ascii) return word;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw Error("Unicode normalisation is not available");
  icu::UnicodeString src = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(word.data()), static_cast<int32_t>(word.size()));
  icu::UnicodeString decomposed = nfd->normalize(src, status);
  // If normalisation fails, the word is kept as it was rather than throwing.
  if (U_FAILURE(status)) return word;
  std::u32string out;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // For example, "é" (U+00E9) decomposes to "e" plus U+0301. The mark is dropped, leaving "e".
    if (u_charType(c) != U_NON_SPACING_MARK) out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

WordpieceTokenizer::WordpieceTokenizer(std::vector<std::string> vocab) : vocab_size_(vocab.size()) {
  ids_.reserve(vocab.size());
  for (size_t i = 0; i < vocab.size(); ++i) {
    // Assignment overwrites any earlier entry, so a repeated piece keeps its last index.
    // vocab_size_ still counts every line.
    ids_[std::move(vocab[i])] = static_cast<int32_t>(i);
  }
  cls_ = id_of(CLS_TOKEN);
  sep_ = id_of(SEP_TOKEN);
  unk_ = id_of(UNK_TOKEN);
  if (cls_ < 0 || sep_ < 0 || unk_ < 0) {
    throw Error("vocabulary lacks one of [CLS], [SEP], [UNK]");
  }
}

WordpieceTokenizer WordpieceTokenizer::from_file(const std::filesystem::path& vocab_file) {
  std::ifstream in(vocab_file, std::ios::binary);
  if (!in) throw Error("cannot read " + vocab_file.string());
  std::vector<std::string> vocab;
  std::string line;
  while (std::getline(in, line)) vocab.push_back(line);
  // getline ends the loop by setting failbit at end of file, so only badbit indicates a real read
  // error.
  if (in.bad()) throw Error("cannot read " + vocab_file.string());
  return WordpieceTokenizer(std::move(vocab));
}

int32_t WordpieceTokenizer::id_of(std::string_view piece) const {
  auto it = ids_.find(std::string(piece));
  return it == ids_.end() ? -1 : it->second;
}

std::vector<std::string> WordpieceTokenizer::basic_words(std::string_view text) {
  // Cleaning and CJK spacing on code points; the result is split as str.split() does.
  std::string spaced;
  spaced.reserve(text.size() + 8);
  for (char32_t c : decode_utf8(text)) {
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      spaced.push_back(' ');
    } else if (is_cjk(c)) {
      spaced.push_back(' ');
      append_utf8(spaced, c);
      spaced.push_back(' ');
    } else {
      append_utf8(spaced, c);
    }
  }
  std::vector<std::string> words;
  // Example: "Héllo, 世界!" is spaced to "Héllo,  世  界 !". It splits into "Héllo,", "世", "界" and
  // "!", and then yields the words "hello", ",", "世", "界" and "!".
  for (std::string_view token : py_split_views(spaced)) {
    const std::u32string folded = strip_accents(decode_utf8(py_lower(token)));
    std::string current;
    for (char32_t c : folded) {
      if (is_punctuation(c)) {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
        std::string single;
        append_utf8(single, c);
        words.push_back(std::move(single));
      } else {
        append_utf8(current, c);
      }
    }
    if (!current.empty()) words.push_back(std::move(current));
  }
  // Accent stripping can leave white space inside a word (a decomposed space-like mark
  // never does in practice); split again as the reference does.
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) {
    for (std::string_view part : py_split_views(w)) out.emplace_back(part);
  }
  return out;
}

// Example: with "un", "##aff" and "##able" in the vocabulary, "unaffable" becomes "un", "##aff",
// "##able". Each step starts with the full remaining text and shrinks it from the right until a
// vocabulary entry matches.
void WordpieceTokenizer::append_pieces(const std::string& word,
                                       std::vector<std::string>* out) const {
  const std::u32string chars = decode_utf8(word);
  if (chars.size() > MAX_WORD_CHARS) {
    out->emplace_back(UNK_TOKEN);
    return;
  }
  // Byte offset of each code point, and of the end.
  std::vector<size_t> offsets;
  offsets.reserve(chars.size() + 1);
  size_t pos = 0;
  for (char32_t c : chars) {
    offsets.push_back(pos);
    // These are the UTF-8 byte widths of each code point. Words from basic_words are re-encoded
    // UTF-8, so the offsets line up with the bytes of `word`.
    pos += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  offsets.push_back(pos);

  const size_t first = out->size();
  size_t start = 0;
  std::string candidate;
  while (start < chars.size()) {
    size_t end = chars.size();
    bool found = false;
    while (start < end) {
      candidate.assign(start > 0 ? "##" : "");
      candidate.append(word, offsets[start], offsets[end] - offsets[start]);
      if (ids_.count(candidate)) {
        found = true;
        break;
      }
      --end;
    }
    if (!found) {
      // Only the pieces already added for this word are removed, so earlier words' pieces stay.
      // The whole word then becomes a single UNK_TOKEN.
      out->resize(first);
      out->emplace_back(UNK_TOKEN);
      return;
    }
    out->push_back(candidate);
    start = end;
  }
}

std::vector<std::string> WordpieceTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> pieces;
  for (const auto& word : basic_words(text)) append_pieces(word, &pieces);
  return pieces;
}

std::vector<int32_t> WordpieceTokenizer::encode(std::string_view text, size_t max_length) const {
  if (max_length < 2) max_length = 2;
  const auto pieces = tokenize(text);
  std::vector<int32_t> ids;
  ids.reserve(std::min(pieces.size(), max_length - 2) + 2);
  ids.push_back(cls_);
  for (const auto& p : pieces) {
    // Leaves one slot for [SEP]. With max_length 4: [CLS] goes in, then two pieces, then the third
    // piece hits 3+1 >= 4 and stops the loop, and [SEP] makes 4 ids.
    if (ids.size() + 1 >= max_length) break;
    // at() cannot throw here. Every piece is either a matched vocabulary entry or UNK_TOKEN, whose
    // presence the constructor checked.
    ids.push_back(ids_.at(p));
  }
  ids.push_back(sep_);
  return ids;
}

}  // namespace korvane::embedding
