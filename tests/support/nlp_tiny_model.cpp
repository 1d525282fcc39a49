#include "support/nlp_tiny_model.hpp"

#ifdef VELATRO_HAVE_NLP

#include "velatro/nlp/chars.hpp"
#include "velatro/nlp/tokenizer.hpp"

namespace velatro::testing {

namespace {

std::vector<std::u32string> words_of(const char* text) {
  const auto u = nlp::chars::from_utf8(text);
  std::vector<std::u32string> out;
  for (const auto& t : nlp::tokenize(u)) out.push_back(u.substr(t.start, t.end - t.start));
  return out;
}

// A sentence given as "word/UPOS/head/deprel" items (heads 1-based, 0 root).
nlp::TreebankSentence tree(std::initializer_list<const char*> items) {
  nlp::TreebankSentence s;
  for (const char* item : items) {
    const std::string it(item);
    const auto a = it.find('/'), b = it.find('/', a + 1), c = it.find('/', b + 1);
    s.words.push_back(nlp::chars::from_utf8(it.substr(0, a)));
    s.upos.push_back(it.substr(a + 1, b - a - 1));
    s.heads.push_back(std::stoi(it.substr(b + 1, c - b - 1)) - 1);
    s.deprels.push_back(it.substr(c + 1));
  }
  return s;
}

// Words of `text` labelled by the marks: "[PER Mario Rossi]".
nlp::NerSentence entities(const char* text) {
  nlp::NerSentence s;
  std::string label = "O";
  std::string plain;
  const std::string t(text);
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] == '[') {
      const auto space = t.find(' ', i);
      const auto close = t.find(']', space);
      for (const auto& w : words_of(t.substr(space + 1, close - space - 1).c_str())) {
        s.words.push_back(w);
        s.labels.push_back(t.substr(i + 1, space - i - 1));
      }
      i = close + 1;
      continue;
    }
    auto next = t.find('[', i);
    if (next == std::string::npos) next = t.size();
    for (const auto& w : words_of(t.substr(i, next - i).c_str())) {
      s.words.push_back(w);
      s.labels.push_back("O");
    }
    i = next;
  }
  return s;
}

}  // namespace

nlp::TrainingData tiny_training_data() {
  nlp::TrainingData data;
  data.treebank = {
      tree({"Mario/PROPN/3/nsubj", "Rossi/PROPN/1/flat:name", "abita/VERB/0/root", "a/ADP/5/case",
            "Roma/PROPN/3/obl", "./PUNCT/3/punct"}),
      tree({"Il/DET/2/det", "notaio/NOUN/3/nsubj", "legge/VERB/0/root", "l'/DET/5/det", "atto/NOUN/3/obj",
            "./PUNCT/3/punct"}),
      tree({"Anna/PROPN/3/nsubj", "Verdi/PROPN/1/flat:name", "vende/VERB/0/root", "la/DET/5/det",
            "casa/NOUN/3/obj", "di/ADP/7/case", "Milano/PROPN/5/nmod", "./PUNCT/3/punct"}),
      tree({"La/DET/2/det", "società/NOUN/4/nsubj", "ha/AUX/4/aux", "firmato/VERB/0/root", "il/DET/6/det",
            "contratto/NOUN/4/obj", "./PUNCT/4/punct"}),
  };
  data.entities = {
      entities("Il signor [PER Mario Rossi] abita a [LOC Roma] ."),
      entities("La signora [PER Anna Verdi] vende la casa di [LOC Milano] ."),
      entities("[PER Luca Bianchi] lavora per la [ORG Fiat] a [LOC Torino] ."),
      entities("Il notaio [PER Paolo Neri] legge l'atto ."),
      entities("[PER Giulia Russo] è nata a [LOC Napoli] ."),
      entities("La [ORG Banca d'Italia] ha sede a [LOC Roma] ."),
  };
  return data;
}

nlp::TrainSettings tiny_settings() {
  nlp::TrainSettings s;
  s.seed = 7;
  s.tagger_epochs = 5;
  s.parser_epochs = 5;
  s.ner_epochs = 5;
  s.folds = 1;
  s.title_case_share = 0.5;
  s.ner_beam = 2;
  return s;
}

std::shared_ptr<const nlp::Pipeline> train_tiny_model(const std::string& name) {
  nlohmann::ordered_json card;
  card["name"] = name;
  card["lang"] = "it";
  return nlp::train_pipeline(tiny_training_data(), tiny_settings(), card);
}

}  // namespace velatro::testing

#endif
