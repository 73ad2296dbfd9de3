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

// A query word names a longer stored word it begins ("postgres" in "PostgreSQL", "elastic"
// in "Elasticsearch", "deploy" in "deployment") when it has at least PART_MIN_LETTERS
// letters; stored words keep their beginnings of PART_MIN_LETTERS to PART_MAX_LETTERS
// letters (a longer query word is cut to PART_MAX_LETTERS to look them up).
inline constexpr size_t PART_MIN_LETTERS = 5;
inline constexpr size_t PART_MAX_LETTERS = 12;

// A document's terms in first-seen order, its length (tag-weighted word count), and the
// beginnings of its words (word_beginnings) with their tag-weighted frequencies, in
// first-seen order; beginnings do not count in the length.
struct DocumentTerms {
  std::vector<TermCount> terms;
  uint32_t length = 0;
  std::vector<TermCount> beginnings;
};

// One word of a query: the forms it may take in a stored memory (its English and Turkish
// stems; one form when they agree) and the beginnings of longer stored words it may be
// (the word and its stems of at least PART_MIN_LETTERS letters, cut to PART_MAX_LETTERS).
struct QueryWord {
  std::vector<std::string> forms;
  std::vector<std::string> beginnings;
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

// The proper beginnings of a lower-cased word that a query word may name: its first
// PART_MIN_LETTERS to PART_MAX_LETTERS letters (code points), each shorter than the word;
// none for a word of PART_MIN_LETTERS letters or fewer. Shortest first.
std::vector<std::string> word_beginnings(std::string_view word);

// The beginnings a query's short form stands for ("prod": "producti", "db": "databas"),
// from a fixed table of what engineers abbreviate; none for any other word.
std::vector<std::string_view> short_form_beginnings(std::string_view word);

// The words of a query (distinct, in order) with their forms and beginnings (a short form's
// included).
std::vector<QueryWord> analyze_query_words(std::string_view text,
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
