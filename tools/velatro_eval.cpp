// Scores a language model on annotated files: UPOS accuracy, UAS and LAS on
// CoNLL-U treebanks, entity precision, recall and F1 per label on KIND files,
// and the same on deed-style sentences built from a KIND file's names.
//
//   velatro_eval --model models/it_velatro_news_md.vlm --dev
//     --conllu data/ud-italian/it_isdt-ud-dev.conllu --kind data/kind/wikinews_train.tsv
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "velatro/nlp/chars.hpp"
#include "velatro/nlp/pipeline.hpp"
#include "velatro/nlp/train/deeds.hpp"
#include "velatro/nlp/train/evaluate.hpp"

namespace nlp = velatro::nlp;
namespace fs = std::filesystem;

namespace {

// Loads a trained model and prints how closely it matches annotated sentences. main picks either
// whole files or their development part, then runs up to three independent stages: treebank
// scores, entity tables for KIND files, and entity tables for generated deed sentences.
// print_entities formats what evaluate_entities returns, while print_errors annotates the same
// KIND sentences again and uses bracketed to set gold above prediction. An exception in a stage
// ends the run with exit code 1.
void print_entities(const std::string& title, const nlp::EntityScores& s) {
  std::printf("%s (%zu sentences)\n", title.c_str(), s.sentences);
  std::printf("  %-6s %9s %9s %9s %8s\n", "label", "precision", "recall", "F1", "support");
  auto row = [](const std::string& label, const nlp::Counts& c) {
    std::printf("  %-6s %9.4f %9.4f %9.4f %8zu\n", label.c_str(), c.precision(), c.recall(), c.f1(),
                c.true_positives + c.false_negatives);
  };
  for (const auto& [label, c] : s.by_label) row(label, c);
  row("micro", s.micro);
}

// Walks the words once, with i shared between the loops, so spans must come in text order without
// overlap; span.last is exclusive. For "Mario Rossi vive" with a PER span over words 0 to 2 the
// result is "[PER Mario Rossi] vive ", trailing blank included.
std::string bracketed(const std::vector<std::u32string>& words, const std::vector<std::string>& labels) {
  std::u32string out;
  std::size_t i = 0;
  for (const auto& span : nlp::spans_from_labels(labels)) {
    for (; i < span.first; ++i) out += words[i] + U" ";
    out += U"[" + nlp::chars::from_utf8(span.label);
    for (; i < span.last; ++i) out += U" " + words[i];
    out += U"] ";
  }
  for (; i < words.size(); ++i) out += words[i] + U" ";
  return nlp::chars::to_utf8(out);
}

// Sentences where the predicted entities differ from the gold ones.
void print_errors(const nlp::Pipeline& model, const std::vector<nlp::NerSentence>& gold, std::size_t limit) {
  std::size_t shown = 0;
  // Sentences are annotated in groups of NER_DOCUMENT_SENTENCES, not one by one, so the model is
  // given their neighbours as part of the same document. The last group may be shorter, hence the
  // min.
  for (std::size_t first = 0; first < gold.size() && shown < limit; first += nlp::NER_DOCUMENT_SENTENCES) {
    const std::size_t last = std::min(gold.size(), first + nlp::NER_DOCUMENT_SENTENCES);
    std::vector<std::vector<std::u32string>> words;
    for (std::size_t si = first; si < last; ++si) words.push_back(gold[si].words);
    nlp::Doc doc = nlp::make_doc(words);
    model.annotate_for_entities(doc);
    for (std::size_t si = first; si < last && shown < limit; ++si) {
      const auto& s = gold[si];
      // The document holds just this group, so its sentence index restarts at zero while si runs
      // over the whole file.
      const auto& sent = doc.sentences[si - first];
      std::vector<std::string> predicted(s.words.size(), "O");
      for (std::size_t k = 0; k < s.words.size(); ++k) {
        // doc.ner is indexed over the whole document, so sent.first shifts the word index k to the
        // sentence's place in it. A negative label means no entity and leaves the "O" set above.
        const int l = nlp::entity_label_of(doc.ner[sent.first + k]);
        if (l >= 0) predicted[k] = model.recogniser().labels()[static_cast<std::size_t>(l)];
      }
      // Compares spans, not raw labels: two label sequences that give the same spans count as
      // agreement and don't use up the limit.
      if (nlp::spans_from_labels(predicted) == nlp::spans_from_labels(s.labels)) continue;
      ++shown;
      std::printf("  gold: %s\n  pred: %s\n\n", bracketed(s.words, s.labels).c_str(),
                  bracketed(s.words, predicted).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Valuta un modello linguistico di Velatro"};
  fs::path model_path;
  std::vector<fs::path> conllu, kind, deeds;
  bool dev = false;
  // These three defaults equal the count, seed and title-case share velatro_train uses by default
  // for its deeds_dev score; changing one here makes the two figures harder to compare.
  std::size_t deed_count = 2000;
  std::uint64_t deed_seed = 4242;
  double deed_title_case = 0.5;
  std::size_t show_errors = 0;
  app.add_option("--model", model_path, "file del modello (.vlm)")->required()->check(CLI::ExistingFile);
  app.add_option("--conllu", conllu, "treebank CoNLL-U")->check(CLI::ExistingFile);
  app.add_option("--kind", kind, "file di entità KIND (parola TAB etichetta)")->check(CLI::ExistingFile);
  app.add_option("--deeds", deeds, "file KIND da cui prendere i nomi per frasi in stile atto")
      ->check(CLI::ExistingFile);
  app.add_flag("--dev", dev, "valuta solo la parte di sviluppo di ogni file (come la esclude l'addestramento)");
  app.add_option("--deed-count", deed_count);
  app.add_option("--deed-seed", deed_seed);
  app.add_option("--deed-title-case-share", deed_title_case);
  app.add_option("--show-errors", show_errors, "mostra fino a N frasi con entità sbagliate");
  CLI11_PARSE(app, argc, argv);

  try {
    const auto model = nlp::read_model(model_path);
    const auto split = dev ? nlp::Split::dev : nlp::Split::all;
    // Adds up counts, not ratios, so larger treebanks weigh more. With 90 of 100 tags right in one
    // file and 450 of 900 in another, the sums are 540 of 1000.
    nlp::TreebankScores total;
    for (const auto& p : conllu) {
      const auto gold = nlp::select_split(nlp::read_conllu(p), nlp::TREEBANK_BLOCK, split);
      const auto s = nlp::evaluate_treebank(*model, gold);
      std::printf("%s: %zu tokens  UPOS %.4f  UAS %.4f  LAS %.4f\n", p.filename().c_str(), s.tokens, s.upos(),
                  s.uas(), s.las());
      total.tokens += s.tokens;
      total.tags_right += s.tags_right;
      total.heads_right += s.heads_right;
      total.arcs_right += s.arcs_right;
    }
    if (conllu.size() > 1)
      std::printf("all treebanks: %zu tokens  UPOS %.4f  UAS %.4f  LAS %.4f\n", total.tokens, total.upos(),
                  total.uas(), total.las());
    for (const auto& p : kind) {
      const auto gold = nlp::select_split(nlp::read_kind(p), nlp::KIND_BLOCK, split);
      print_entities(p.filename().string(), nlp::evaluate_entities(*model, gold));
      if (show_errors > 0) print_errors(*model, gold, show_errors);
    }
    if (!deeds.empty()) {
      // Names from every --deeds file are pooled before generation, so there is one set of
      // sentences for them all. The split is applied first: with --dev the names come from
      // development sentences alone.
      std::vector<nlp::NerSentence> names;
      for (const auto& p : deeds) {
        const auto part = nlp::select_split(nlp::read_kind(p), nlp::KIND_BLOCK, split);
        names.insert(names.end(), part.begin(), part.end());
      }
      const auto sentences = nlp::generate_deeds(nlp::collect_names(names), deed_count, deed_seed, deed_title_case);
      print_entities("deed-style sentences",
                     nlp::evaluate_entities(*model, sentences, nlp::DEED_DOCUMENT_SENTENCES));
      // The same sentences again with nothing but the letter case changed, so a gap between the
      // two tables comes from case. Words are replaced one for one, which keeps the copied labels
      // aligned.
      std::vector<nlp::NerSentence> titled;
      for (const auto& s : sentences) {
        nlp::NerSentence t = s;
        for (auto& w : t.words) w = nlp::capitals_title_cased(w);
        titled.push_back(std::move(t));
      }
      print_entities("deed-style sentences, all written in capitals then title-cased",
                     nlp::evaluate_entities(*model, titled, nlp::DEED_DOCUMENT_SENTENCES));
    }
  } catch (const std::exception& e) {
    std::cerr << "errore: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
