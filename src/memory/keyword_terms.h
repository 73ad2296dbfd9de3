// Terms as the keyword index sees them: the one analysis that documents and queries share.
// Text is lower-cased with Unicode rules (the language's own rules for Turkish dotted and
// dotless i), split into runs of letters and digits, stripped of stop words (English and
// Turkish together, since a query's language is not known) and reduced to Snowball stems in
// the text's language, so "deployed", "deploying" and "deployment" meet.
//
// Pure functions; safe on any thread (each thread keeps its own stemmers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::keyword {

// Topic tags weigh as much as this many occurrences of a word in the text (a second field
// of the memory folded into the term frequencies).
inline constexpr uint32_t TAG_FIELD_WEIGHT = 2;

struct AnalysisOptions {
  bool stem = true;  // false: lower-cased words as they stand
};

// One distinct term of a document with its (tag-weighted) frequency.
struct TermCount {
  std::string term;
  uint32_t count = 0;
};

// A document's terms in first-seen order and its length (tag-weighted word count).
struct DocumentTerms {
  std::vector<TermCount> terms;
  uint32_t length = 0;
};

// The language of a memory: a "lang:xx" tag when one is given, else "tr" when the text
// holds letters only Turkish uses (ğ, ş, ı, İ) or a few frequent Turkish words, else "en".
std::string detect_language(std::string_view text, const std::vector<std::string>& tags);

// The words of `text` lower-cased in `language` (runs of letters, digits and marks; the
// dot of a decomposed dotted i dropped), without stop words and one-letter words.
std::vector<std::string> words(std::string_view text, std::string_view language);

// The Snowball stem of a lower-cased word in `language` (an ISO code or English name the
// stemming library knows); the word itself when the language has no stemmer.
std::string stem(std::string_view word, std::string_view language);

// Terms of a stored memory: its text in `language` plus its topic tags as a second field
// (tags naming the language or scope, "lang:" and "scope:", are not words of the memory).
DocumentTerms analyze_document(std::string_view text, const std::vector<std::string>& tags,
                               std::string_view language, const AnalysisOptions& options = {});

// analyze_document in the language detect_language finds, lower-casing and splitting an
// English text once for both.
DocumentTerms analyze_memory(std::string_view text, const std::vector<std::string>& tags,
                             const AnalysisOptions& options = {});

// Terms of a query: for each distinct query word, the forms it may take in a stored memory
// (its English and Turkish stems; one form when they agree). A memory matches a word
// through the best of its forms.
std::vector<std::vector<std::string>> analyze_query(std::string_view text,
                                                    const AnalysisOptions& options = {});

// The share of a query's words (as analyze_query gives them) among a document's terms, 0 to
// 1, each word counting once through any of its forms; 0 for a query without words.
double term_coverage(const std::vector<std::vector<std::string>>& query_words,
                     const DocumentTerms& document);

}  // namespace korvane::keyword
