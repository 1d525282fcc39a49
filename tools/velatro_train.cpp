// Trains the Italian language model from the annotated corpora and writes
// the model file. The corpora are read from the directory given on the
// command line; nothing of them is copied anywhere. Single-threaded and
// deterministic: the same data, options and seed give the same file.
//
//   velatro_train --data /path/to/data --out models/it_velatro_news_md.vlm
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "velatro/ner.hpp"
#include "velatro/nlp/train/deeds.hpp"
#include "velatro/nlp/train/evaluate.hpp"
#include "velatro/nlp/train/train.hpp"

namespace nlp = velatro::nlp;
namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json counts_json(const nlp::Counts& c) {
  auto round4 = [](double v) { return static_cast<double>(static_cast<long long>(v * 10000.0 + 0.5)) / 10000.0; };
  return {{"precision", round4(c.precision())}, {"recall", round4(c.recall())}, {"f1", round4(c.f1())},
          {"support", c.true_positives + c.false_negatives}};
}

nlohmann::ordered_json entity_json(const nlp::EntityScores& s) {
  nlohmann::ordered_json j;
  for (const auto& [label, c] : s.by_label) j[label] = counts_json(c);
  j["micro"] = counts_json(s.micro);
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Addestra il modello linguistico italiano di Velatro"};
  fs::path data_dir, out;
  std::string name = velatro::NEWS_MODEL;  // what the corpora of the default layout train
  nlp::TrainSettings settings;
  settings.deed_sentences = 8000;
  settings.ner_beam = 4;
  std::size_t deed_eval = 2000;
  std::vector<std::string> entity_parts;
  fs::path card_file;
  app.add_option("--data", data_dir, "cartella dei corpora (kind/, ud-italian/)")->required()->check(CLI::ExistingDirectory);
  app.add_option("--out", out, "file del modello da scrivere (.vlm)")->required();
  app.add_option("--name", name, "identificativo del modello");
  app.add_option("--seed", settings.seed, "seme del generatore casuale");
  app.add_option("--tagger-epochs", settings.tagger_epochs);
  app.add_option("--parser-epochs", settings.parser_epochs);
  app.add_option("--ner-epochs", settings.ner_epochs);
  app.add_option("--ner-beam", settings.ner_beam, "ampiezza del fascio del riconoscitore di entità (1 = greedy)");
  app.add_flag("--ner-max-violation", settings.ner_max_violation,
               "aggiorna sul prefisso di massima violazione invece che alla prima uscita dal fascio");
  app.add_option("--folds", settings.folds);
  app.add_option("--title-case-share", settings.title_case_share);
  app.add_option("--deeds", settings.deed_sentences, "frasi in stile atto aggiunte all'addestramento");
  app.add_option("--deed-title-case-share", settings.deed_title_case_share);
  app.add_option("--min-updates", settings.min_updates);
  bool no_clusters = false, no_document_case = false, no_second_pass = false;
  app.add_flag("--no-second-pass", no_second_pass, "tagger senza il secondo passaggio");
  app.add_flag("--no-document-case", no_document_case, "senza i tratti sulla grafia delle parole nel resto del testo");
  app.add_flag("--no-clusters", no_clusters, "senza classi di parole");
  app.add_option("--cluster-min-count", settings.cluster_settings.min_count);
  app.add_option("--cluster-contexts", settings.cluster_settings.context_words);
  app.add_option("--deed-eval", deed_eval, "frasi in stile atto per la valutazione");
  app.add_option("--entities", entity_parts, "parti di KIND da usare (wikinews, fiction, degasperi, moro)");
  app.add_option("--card", card_file,
                 "file JSON i cui campi (description, sources, licence, ...) sostituiscono quelli della scheda")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);
  settings.clusters = !no_clusters;
  settings.document_case = !no_document_case;
  settings.second_pass_tagger = !no_second_pass;

  try {
    const auto start = std::chrono::steady_clock::now();
    auto files = nlp::find_corpora(data_dir);
    if (!entity_parts.empty()) {
      std::vector<fs::path> chosen;
      for (const auto& p : fs::directory_iterator(data_dir / "kind"))
        for (const auto& part : entity_parts)
          if (p.path().stem().string() == part + "_train") chosen.push_back(p.path());
      files.entity_files = chosen;
      // The chapters left out still lend their words to the clusters.
      files.unlabelled_files.clear();
      for (const auto& p : fs::directory_iterator(data_dir / "kind"))
        if (p.path().filename().string().ends_with("_train.tsv") &&
            std::find(chosen.begin(), chosen.end(), p.path()) == chosen.end())
          files.unlabelled_files.push_back(p.path());
      std::sort(files.unlabelled_files.begin(), files.unlabelled_files.end());
    }
    if (files.entity_files.empty())
      throw std::runtime_error("nessun corpus di entità in " + (data_dir / "kind").string());
    const auto train = nlp::read_training_data(files, nlp::Split::train);
    std::cerr << "training data: " << train.treebank.size() << " treebank sentences, " << train.entities.size()
              << " entity sentences, " << train.organisation_list.size() << " organisation names\n";

    nlohmann::ordered_json card;
    card["name"] = name;
    card["lang"] = "it";
    card["version"] = "2.0.0";
    card["description"] =
        "Italian tokenizer, part-of-speech tagger (UPOS), arc-eager dependency parser and named-entity "
        "recogniser (PER, LOC, ORG), averaged perceptrons (two-pass tagger, beam-trained recogniser) with word "
        "clusters learnt from the training text; trained on news, fiction and political writing, with deed-style "
        "sentences and title-cased copies.";
    card["sources"] = {
        {{"name", "KIND (Kessler Italian Named-entities Dataset)"},
         {"url", "https://github.com/dhfbk/KIND"},
         {"parts",
          "wikinews, fiction, degasperi training splits; Wikipedia organisation list; words of the moro training "
          "split (word clusters only, its annotation unused)"},
         {"licence", "CC BY-NC 4.0 (De Gasperi part CC BY-NC-SA 4.0)"}},
        {{"name", "Universal Dependencies Italian treebanks (ISDT, VIT, PoSTWITA, Valico, KIParla Forest)"},
         {"url", "https://universaldependencies.org"},
         {"licence", "CC BY-NC-SA 3.0 / 4.0, CC BY-SA 4.0 (Valico)"}}};
    card["licence"] = "CC BY-NC-SA 4.0 (non-commercial use only, as the training data require)";
    card["split"] = "development: every tenth block of " + std::to_string(nlp::TREEBANK_BLOCK) +
                    " treebank sentences and of " + std::to_string(nlp::KIND_BLOCK) + " KIND sentences, per file";
    // Another data set describes itself: its sources and licence replace the ones above.
    if (!card_file.empty()) {
      std::ifstream in(card_file);
      const auto fields = nlohmann::ordered_json::parse(in);
      if (!fields.is_object()) throw std::runtime_error(card_file.string() + ": atteso un oggetto JSON");
      for (const auto& [key, value] : fields.items()) card[key] = value;
    }

    auto model = nlp::train_pipeline(train, settings, card, &std::cerr);
    const double train_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Development scores, recorded in the card.
    nlohmann::ordered_json metrics;
    nlp::TreebankScores all_trees;
    for (const auto& p : files.treebanks) {
      const auto s = nlp::evaluate_treebank(*model, nlp::select_split(nlp::read_conllu(p), nlp::TREEBANK_BLOCK,
                                                                      nlp::Split::dev));
      all_trees.tokens += s.tokens;
      all_trees.tags_right += s.tags_right;
      all_trees.heads_right += s.heads_right;
      all_trees.arcs_right += s.arcs_right;
    }
    metrics["treebanks_dev"] = {{"tokens", all_trees.tokens},
                                {"upos", all_trees.upos()},
                                {"uas", all_trees.uas()},
                                {"las", all_trees.las()}};
    std::vector<nlp::NerSentence> all_dev;
    for (const auto& p : files.entity_files) {
      const auto dev = nlp::select_split(nlp::read_kind(p), nlp::KIND_BLOCK, nlp::Split::dev);
      all_dev.insert(all_dev.end(), dev.begin(), dev.end());
      metrics["kind_dev"][p.stem().string()] = entity_json(nlp::evaluate_entities(*model, dev));
    }
    const auto deeds = nlp::generate_deeds(nlp::collect_names(all_dev), deed_eval, 4242, 0.5);
    metrics["deeds_dev"] = entity_json(nlp::evaluate_entities(*model, deeds, nlp::DEED_DOCUMENT_SENTENCES));

    nlohmann::ordered_json final_card = model->card();
    final_card["metrics"] = metrics;
    const nlp::Pipeline with_metrics(final_card, model->tagger(), model->parser(), model->recogniser());
    nlp::save_model(with_metrics, out);
    std::cerr << "metrics: " << metrics.dump(2) << "\n";
    std::cerr << "model written to " << out.string() << " (" << fs::file_size(out) << " bytes) in "
              << train_seconds << " s of training\n";
  } catch (const std::exception& e) {
    std::cerr << "errore: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
