// Precision and recall of the postal-address and birth-date detectors on an
// annotated file of sentences, in a run with every deterministic detector
// (overlaps resolved as in a real run). A finding counts as right when its
// type, start and end equal an annotation's.
//
//   velatro_eval_addresses tests/data/indirizzi_date_nascita.txt [--errori]
//
// File format: sentences separated by empty lines; a line break inside a
// sentence stays in its text; lines that begin with "#" are comments;
// "[[TIPO|testo]]" marks an expected value.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "velatro/detectors.hpp"
#include "velatro/pipeline.hpp"
#include "velatro/text.hpp"

namespace {

using velatro::Finding;
namespace text = velatro::text;

// Measures the address and birth-date detectors against marks written in a text file. read_corpus
// gathers lines into sentences and parse_sentence turns their marks into gold spans over the
// unmarked text; main runs the detectors on that text and compares both sides as sets of spans.
// Matching is exact, so a finding with one wrong boundary costs both a miss and a false positive.
// This set names the types kept from the detectors' output.
const std::set<std::string> TYPES = {"INDIRIZZO", "DATA_NASCITA"};

using Span = std::tuple<std::string, std::size_t, std::size_t>;  // type, start, end

// Offsets in gold count char32_t units of text, with the end exclusive, so that they can be
// compared with a finding's start and end directly.
struct Sentence {
  std::u32string text;
  std::set<Span> gold;
};

// One sentence without its marks, and the marks as spans of that text.
Sentence parse_sentence(const std::u32string& marked) {
  Sentence s;
  std::size_t i = 0;
  while (i < marked.size()) {
    const std::size_t open = marked.find(U"[[", i);
    if (open == std::u32string::npos) {
      s.text += marked.substr(i);
      break;
    }
    const std::size_t bar = marked.find(U'|', open);
    const std::size_t close = marked.find(U"]]", open);
    // A bar after the closing brackets belongs to later text, as in "[[X]] a|b", so the mark is
    // rejected as well. The exception reaches main and stops the run instead of scoring a damaged
    // corpus.
    if (bar == std::u32string::npos || close == std::u32string::npos || bar > close) {
      throw std::runtime_error("segno non chiuso: " + text::to_utf8(marked.substr(open, 40)));
    }
    s.text += marked.substr(i, open - i);
    const std::string type = text::to_utf8(marked.substr(open + 2, bar - open - 2));
    // Taken after the plain text is appended and before the value is, so brackets and type names
    // never shift an offset. "abita in [[INDIRIZZO|via Roma 1]]" gives start 9 and end 19.
    const std::size_t start = s.text.size();
    s.text += marked.substr(bar + 1, close - bar - 1);
    s.gold.emplace(type, start, s.text.size());
    i = close + 2;
  }
  return s;
}

std::vector<Sentence> read_corpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("impossibile leggere " + path);
  std::vector<Sentence> sentences;
  std::u32string current;
  std::string line;
  // Does nothing when no text is pending, so several empty lines in a row create no empty
  // sentences.
  auto flush = [&] {
    if (!current.empty()) sentences.push_back(parse_sentence(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    // Tested before the empty-line case and without a flush: a comment between two lines of a
    // sentence doesn't split it.
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      flush();
      continue;
    }
    if (!current.empty()) current += U'\n';
    current += text::from_utf8(line);
  }
  // The last sentence may end at the end of the file with no empty line after it.
  flush();
  return sentences;
}

// An empty denominator gives 1.0: with no findings there is no wrong one, and with no annotations
// nothing was missed. This also avoids dividing by zero.
struct Counts {
  std::size_t tp = 0, fp = 0, fn = 0;
  double precision() const { return tp + fp == 0 ? 1.0 : double(tp) / double(tp + fp); }
  double recall() const { return tp + fn == 0 ? 1.0 : double(tp) / double(tp + fn); }
};

std::string shown(const std::u32string& s, const Span& span) {
  const auto& [type, start, end] = span;
  std::string value = text::to_utf8(s.substr(start, end - start));
  // Writes a line break inside a value as a visible \n, keeping the report to one line per value.
  // The replacement contains no line feed, so searching again from the same place ends.
  for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at)) value.replace(at, 1, "\\n");
  return type + " «" + value + "»";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Valuta i rilevatori di indirizzi e date di nascita"};
  std::string path;
  bool errors = false;
  app.add_option("corpus", path, "file di frasi annotate")->required();
  app.add_flag("--errori", errors, "mostra le frasi con errori");
  CLI11_PARSE(app, argc, argv);

  try {
    const std::vector<Sentence> sentences = read_corpus(path);
    velatro::Config config;
    // Without this switch append_address_detectors adds neither of the two detectors measured
    // here.
    config.use_addresses = true;
    const velatro::DetectorList detectors = velatro::build_detectors(config);

    std::map<std::string, Counts> by_type;
    // Indexing creates a zero entry, so both types get a row even when the corpus and the findings
    // have none.
    for (const std::string& type : TYPES) by_type[type];
    for (const Sentence& s : sentences) {
      std::set<Span> found;
      for (const Finding& f : velatro::detect_all(s.text, detectors)) {
        if (TYPES.count(f.entity())) found.emplace(f.entity(), f.start(), f.end());
      }
      for (const Span& g : s.gold) {
        Counts& c = by_type[std::get<0>(g)];
        // If the gold span is 9 to 19 and the detector returns 9 to 16, this adds one to fn and
        // the loop below adds one to fp.
        if (found.count(g)) ++c.tp; else ++c.fn;
      }
      for (const Span& f : found) {
        if (!s.gold.count(f)) ++by_type[std::get<0>(f)].fp;
      }
      if (errors && found != s.gold) {
        std::printf("frase: %s\n", text::to_utf8(s.text).c_str());
        for (const Span& g : s.gold) if (!found.count(g)) std::printf("  mancato: %s\n", shown(s.text, g).c_str());
        for (const Span& f : found) if (!s.gold.count(f)) std::printf("  in più:  %s\n", shown(s.text, f).c_str());
      }
    }
    std::printf("%zu frasi\n  %-13s %9s %9s %6s %4s %4s %4s\n", sentences.size(), "tipo", "precision", "recall",
                "attesi", "tp", "fp", "fn");
    for (const auto& [type, c] : by_type) {
      std::printf("  %-13s %9.3f %9.3f %6zu %4zu %4zu %4zu\n", type.c_str(), c.precision(), c.recall(), c.tp + c.fn,
                  c.tp, c.fp, c.fn);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "errore: %s\n", e.what());
    return 1;
  }
  return 0;
}
