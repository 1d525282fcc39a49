#include "velatro/nlp/train/corpus.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "velatro/nlp/chars.hpp"

namespace velatro::nlp {

namespace fs = std::filesystem;

namespace {

std::ifstream open_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("impossibile aprire " + path.string());
  return in;
}

[[noreturn]] void malformed(const fs::path& path, std::size_t line, const std::string& why) {
  throw std::runtime_error(path.string() + ", riga " + std::to_string(line) + ": " + why);
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

void chomp(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

struct RawWord {
  int id;
  std::string form, upos, deprel;
  int head;  // 1-based, 0 root
};
struct RawRange {
  int first, last;
  std::string form;
};

// Collapses multi-word tokens; false when the result is not a tree.
bool collapse(const std::vector<RawWord>& words, const std::vector<RawRange>& ranges, TreebankSentence& out) {
  const int n = static_cast<int>(words.size());
  std::vector<int> token_of(static_cast<std::size_t>(n + 1), -1);  // word id -> token index
  std::vector<int> rep;                                            // token -> representative word id
  std::vector<std::string> forms;
  int w = 1;
  std::size_t r = 0;
  while (w <= n) {
    if (r < ranges.size() && ranges[r].first == w) {
      const auto& range = ranges[r++];
      const int t = static_cast<int>(rep.size());
      int representative = -1;
      for (int k = range.first; k <= range.last && k <= n; ++k) {
        token_of[static_cast<std::size_t>(k)] = t;
        const int h = words[static_cast<std::size_t>(k - 1)].head;
        if (representative < 0 && (h < range.first || h > range.last)) representative = k;
      }
      if (representative < 0) return false;
      rep.push_back(representative);
      forms.push_back(range.form);
      w = std::max(w + 1, range.last + 1);
    } else {
      token_of[static_cast<std::size_t>(w)] = static_cast<int>(rep.size());
      rep.push_back(w);
      forms.push_back(words[static_cast<std::size_t>(w - 1)].form);
      ++w;
    }
  }
  const std::size_t m = rep.size();
  out = {};
  for (std::size_t t = 0; t < m; ++t) {
    const RawWord& word = words[static_cast<std::size_t>(rep[t] - 1)];
    out.words.push_back(chars::from_utf8(forms[t]));
    out.upos.push_back(word.upos);
    out.deprels.push_back(word.deprel);
    out.heads.push_back(word.head == 0 ? -1 : token_of[static_cast<std::size_t>(word.head)]);
  }
  // A tree: exactly one root and no cycles.
  int roots = 0;
  for (std::size_t t = 0; t < m; ++t) {
    if (out.heads[t] == static_cast<int>(t)) return false;
    if (out.heads[t] < 0) ++roots;
    int a = static_cast<int>(t);
    for (std::size_t steps = 0; a >= 0; ++steps) {
      if (steps > m) return false;
      a = out.heads[static_cast<std::size_t>(a)];
    }
  }
  return roots == 1;
}

}  // namespace

std::vector<TreebankSentence> read_conllu(const fs::path& path) {
  auto in = open_text(path);
  std::vector<TreebankSentence> out;
  std::vector<RawWord> words;
  std::vector<RawRange> ranges;
  std::string line;
  std::size_t line_no = 0;
  auto flush = [&] {
    if (words.empty()) return;
    TreebankSentence s;
    if (collapse(words, ranges, s)) out.push_back(std::move(s));
    words.clear();
    ranges.clear();
  };
  while (std::getline(in, line)) {
    ++line_no;
    chomp(line);
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    const auto cols = split_tabs(line);
    if (cols.size() != 10) malformed(path, line_no, "attese 10 colonne");
    const std::string& id = cols[0];
    if (id.find('.') != std::string::npos) continue;  // empty nodes
    try {
      const auto dash = id.find('-');
      if (dash != std::string::npos) {
        ranges.push_back({std::stoi(id.substr(0, dash)), std::stoi(id.substr(dash + 1)), cols[1]});
        continue;
      }
      RawWord w{std::stoi(id), cols[1], cols[3], cols[7], std::stoi(cols[6])};
      if (w.id != static_cast<int>(words.size()) + 1) malformed(path, line_no, "numerazione delle parole errata");
      words.push_back(std::move(w));
    } catch (const std::logic_error&) {
      malformed(path, line_no, "numero non valido");
    }
  }
  flush();
  for (auto& s : out)
    for (std::size_t i = 0; i < s.heads.size(); ++i)
      if (s.heads[i] >= static_cast<int>(s.heads.size())) malformed(path, line_no, "testa fuori dalla frase");
  return out;
}

std::vector<NerSentence> read_kind(const fs::path& path) {
  auto in = open_text(path);
  std::vector<NerSentence> out;
  NerSentence cur;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    chomp(line);
    if (line.empty()) {
      if (!cur.words.empty()) out.push_back(std::move(cur));
      cur = {};
      continue;
    }
    const auto cols = split_tabs(line);
    if (cols.size() != 2 || cols[0].empty()) malformed(path, line_no, "attese due colonne: parola e etichetta");
    cur.words.push_back(chars::from_utf8(cols[0]));
    cur.labels.push_back(cols[1]);
  }
  if (!cur.words.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::vector<std::u32string>> read_phrase_list(const fs::path& path) {
  auto in = open_text(path);
  std::vector<std::vector<std::u32string>> out;
  std::string line;
  while (std::getline(in, line)) {
    chomp(line);
    std::istringstream words(line);
    std::string type, w;
    words >> type;
    std::vector<std::u32string> phrase;
    while (words >> w) phrase.push_back(chars::from_utf8(w));
    if (!phrase.empty()) out.push_back(std::move(phrase));
  }
  return out;
}

bool in_split(std::size_t sentence_index, std::size_t block, Split split) noexcept {
  const bool dev = (sentence_index / block) % 10 == 9;
  switch (split) {
    case Split::train: return !dev;
    case Split::dev: return dev;
    case Split::all: return true;
  }
  return true;
}

std::vector<LabelledSpan> spans_from_labels(const std::vector<std::string>& labels) {
  std::vector<LabelledSpan> out;
  for (std::size_t i = 0; i < labels.size();) {
    if (labels[i] == "O") {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < labels.size() && labels[j] == labels[i]) ++j;
    out.push_back({i, j, labels[i]});
    i = j;
  }
  return out;
}

}  // namespace velatro::nlp
