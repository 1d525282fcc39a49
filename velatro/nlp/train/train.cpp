#include "velatro/nlp/train/train.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <set>

#include "velatro/nlp/hashing.hpp"
#include "velatro/nlp/train/deeds.hpp"
#include "velatro/nlp/train/perceptron.hpp"

namespace velatro::nlp {

namespace {

using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

// Fisher-Yates over our own generator: standard distributions differ
// between standard libraries, this does not.
void shuffle(std::vector<std::size_t>& v, Rng& rng) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[static_cast<std::size_t>(rng() % i)]);
}

std::vector<std::size_t> iota_vector(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct TreeExample {
  Doc doc;  // one sentence
  std::vector<std::uint8_t> gold_tags;
  std::vector<int> gold_heads;   // sentence-local, n for the root, projective
  std::vector<int> gold_labels;
  int fold = 0;
};

struct NerExample {
  Doc doc;  // one sentence, tags predicted
  std::vector<std::uint8_t> gold;
  int fold = 0;
  detail::NerContext ctx;
};

std::vector<std::u32string> title_cased(const std::vector<std::u32string>& words) {
  std::vector<std::u32string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(capitals_title_cased(w));
  return out;
}

// Deterministic choice of the sentences copied as title-cased capitals.
bool choose_copy(std::size_t index, double share, std::uint64_t seed) {
  return static_cast<double>(mix64(seed ^ (index * 0x9E3779B97F4A7C15ULL)) % 1000000) < share * 1000000.0;
}

// ---- tagger -----------------------------------------------------------------

// With `second`, the second pass, whose examples hold in doc.tags the tags
// of a first pass that did not see them.
AveragedPerceptron train_tagger_weights(const std::vector<const TreeExample*>& examples, int epochs, Rng& rng,
                                        std::ostream* log, const char* what, bool second = false) {
  AveragedPerceptron model(UPOS_TAGS.size());
  std::vector<std::uint64_t> feats;
  std::array<float, UPOS_TAGS.size()> scores{};
  auto order = iota_vector(examples.size());
  for (int epoch = 0; epoch < epochs; ++epoch) {
    const auto t0 = Clock::now();
    shuffle(order, rng);
    std::size_t correct = 0, total = 0;
    for (const std::size_t e : order) {
      const TreeExample& ex = *examples[e];
      const Sentence& sent = ex.doc.sentences[0];
      int prev1 = -1, prev2 = -1;
      for (std::size_t i = sent.first; i < sent.last; ++i) {
        if (second)
          detail::second_pass_features(ex.doc, sent, ex.doc.tags, i, prev1, prev2, feats);
        else
          detail::tagger_features(ex.doc, sent, i, prev1, prev2, feats);
        scores.fill(0.0f);
        model.score(feats, scores);
        const int guess = static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
        const int truth = ex.gold_tags[i];
        model.tick();
        model.update(feats, truth, guess);
        correct += guess == truth;
        ++total;
        prev2 = prev1;
        prev1 = guess;
      }
    }
    if (log)
      *log << what << " epoch " << epoch + 1 << ": train accuracy "
           << static_cast<double>(correct) / static_cast<double>(std::max<std::size_t>(total, 1)) << " ("
           << seconds_since(t0) << " s)\n";
  }
  return model;
}

// ---- parser -----------------------------------------------------------------

AveragedPerceptron train_parser_weights(const std::vector<TreeExample>& examples, int labels, int root_label,
                                        const TrainSettings& settings, Rng& rng, std::ostream* log) {
  AveragedPerceptron model(static_cast<std::size_t>(action_count(labels)));
  std::vector<std::uint64_t> feats, words;
  std::vector<float> scores(static_cast<std::size_t>(action_count(labels)));
  ParseState st;
  auto order = iota_vector(examples.size());
  for (int epoch = 0; epoch < settings.parser_epochs; ++epoch) {
    const auto t0 = Clock::now();
    shuffle(order, rng);
    std::size_t right = 0, moves = 0;
    for (const std::size_t e : order) {
      const TreeExample& ex = examples[e];
      const std::size_t n = ex.doc.size();
      words.resize(n);
      for (std::size_t i = 0; i < n; ++i) words[i] = ex.doc.lex[i].norm;
      const detail::ParseInput in{words, ex.doc.tags};
      st.reset(static_cast<int>(n), root_label);
      while (!st.terminal()) {
        detail::parser_features(in, st, feats);
        std::fill(scores.begin(), scores.end(), 0.0f);
        model.score(feats, scores);
        const auto base = st.move_costs(ex.gold_heads);
        const int s = st.stack(0), b = st.buffer(0);
        auto cost = [&](int a) {
          const Move m = move_of(a);
          int c = base[static_cast<std::size_t>(m)];
          if (m == Move::left && ex.gold_heads[static_cast<std::size_t>(s)] == b &&
              ex.gold_labels[static_cast<std::size_t>(s)] != label_of(a))
            ++c;
          if (m == Move::right && ex.gold_heads[static_cast<std::size_t>(b)] == s &&
              ex.gold_labels[static_cast<std::size_t>(b)] != label_of(a))
            ++c;
          return c;
        };
        int pred = -1, gold = -1, gold_cost = 0;
        float pred_score = 0, gold_score = 0;
        for (int a = 0; a < static_cast<int>(scores.size()); ++a) {
          if (!st.valid(a)) continue;
          const float sc = scores[static_cast<std::size_t>(a)];
          if (pred < 0 || sc > pred_score) {
            pred = a;
            pred_score = sc;
          }
          const int c = cost(a);
          if (gold < 0 || c < gold_cost || (c == gold_cost && sc > gold_score)) {
            gold = a;
            gold_cost = c;
            gold_score = sc;
          }
        }
        const bool pred_ok = cost(pred) == gold_cost;
        model.tick();
        if (!pred_ok) model.update(feats, gold, pred);
        right += pred_ok;
        ++moves;
        const bool follow_pred =
            pred_ok || (epoch > 0 && static_cast<double>(rng() % 1000000) < settings.explore * 1000000.0);
        st.apply(follow_pred ? pred : gold);
      }
    }
    if (log)
      *log << "parser epoch " << epoch + 1 << ": right moves "
           << static_cast<double>(right) / static_cast<double>(std::max<std::size_t>(moves, 1)) << " ("
           << seconds_since(t0) << " s)\n";
  }
  return model;
}

// ---- recogniser -------------------------------------------------------------

std::vector<std::uint8_t> bilou_from_labels(const std::vector<std::string>& labels,
                                            const std::vector<std::string>& names) {
  std::vector<std::uint8_t> out(labels.size(), 0);
  for (const auto& span : spans_from_labels(labels)) {
    const auto it = std::find(names.begin(), names.end(), span.label);
    if (it == names.end()) continue;
    const int l = static_cast<int>(it - names.begin());
    if (span.last - span.first == 1) {
      out[span.first] = static_cast<std::uint8_t>(bilou_tag(l, Bilou::unit));
      continue;
    }
    out[span.first] = static_cast<std::uint8_t>(bilou_tag(l, Bilou::begin));
    for (std::size_t i = span.first + 1; i + 1 < span.last; ++i)
      out[i] = static_cast<std::uint8_t>(bilou_tag(l, Bilou::inside));
    out[span.last - 1] = static_cast<std::uint8_t>(bilou_tag(l, Bilou::last));
  }
  return out;
}

// Perceptron update of a whole tag sequence: tokens 0..upto of the
// sentence, towards the gold tags and away from the predicted ones.
void update_sequence(AveragedPerceptron& model, const NerExample& ex, std::span<const std::uint8_t> gold,
                     std::span<const std::uint8_t> pred, std::size_t upto, std::vector<std::uint64_t>& feats) {
  const Sentence& sent = ex.doc.sentences[0];
  auto tag_at = [](std::span<const std::uint8_t> tags, std::size_t j, std::size_t back) {
    return j >= back ? static_cast<int>(tags[j - back]) : -1;
  };
  for (std::size_t j = 0; j <= upto; ++j) {
    const int g1 = tag_at(gold, j, 1), g2 = tag_at(gold, j, 2);
    const int p1 = tag_at(pred, j, 1), p2 = tag_at(pred, j, 2);
    if (gold[j] == pred[j] && g1 == p1 && g2 == p2) continue;
    const std::size_t i = sent.first + j;
    if (gold[j] != pred[j]) {
      detail::ner_static_features(ex.doc, sent, ex.ctx, i, feats);
      model.update(feats, gold[j], pred[j]);
    }
    feats.clear();
    detail::ner_history_features(ex.doc, sent, ex.ctx, i, g1, g2, feats);
    model.adjust(feats, gold[j], 1.0f);
    feats.clear();
    detail::ner_history_features(ex.doc, sent, ex.ctx, i, p1, p2, feats);
    model.adjust(feats, pred[j], -1.0f);
  }
}

// The recogniser learns over texts (runs of sentences) in order, so that the
// memory of earlier sentences comes from its own predictions, as it will
// when it recognises new text.
AveragedPerceptron train_ner_weights(std::vector<NerExample>& examples,
                                     const std::vector<std::vector<std::size_t>>& documents, int labels,
                                     int person_label, int epochs, std::size_t beam_width, bool max_violation,
                                     bool document_case, Rng& rng, std::ostream* log) {
  AveragedPerceptron model(static_cast<std::size_t>(bilou_count(labels)));
  std::vector<std::uint64_t> feats;
  std::vector<float> scores(static_cast<std::size_t>(bilou_count(labels)));
  std::vector<std::uint8_t> predicted, beam_tags;
  std::vector<bool> gold_best;
  detail::NerBeam beam;
  DocMemory memory;
  // What each text says of how its words are written.
  for (const auto& document : documents) {
    if (!document_case) break;
    DocCase cases;
    for (const std::size_t e : document) cases.add(examples[e].doc, examples[e].doc.sentences[0]);
    for (const std::size_t e : document)
      detail::recall_case(cases, examples[e].doc, examples[e].doc.sentences[0], examples[e].ctx);
  }
  auto order = iota_vector(documents.size());
  for (int epoch = 0; epoch < epochs; ++epoch) {
    const auto t0 = Clock::now();
    shuffle(order, rng);
    std::size_t correct = 0, total = 0;
    for (const std::size_t d : order) {
      memory.clear();
      for (const std::size_t e : documents[d]) {
        NerExample& ex = examples[e];
        const Sentence& sent = ex.doc.sentences[0];
        detail::recall_memory(memory, ex.doc, sent, ex.ctx);
        predicted.assign(sent.size(), 0);
        if (beam_width > 1 && sent.size() > 0) {
          // Early update: learn from the first token where the gold
          // sequence falls out of the beam, or from the whole sentence when
          // it stays in but does not come out best.
          const std::size_t n = sent.size();
          beam.run(ex.doc, sent, ex.ctx, model, beam_width);
          std::size_t gold_item = 0, fell = n;
          gold_best.assign(n, false);  // whether the gold prefix leads the beam
          for (std::size_t k = 0; k < n && fell == n; ++k) {
            const auto& step = beam.steps[k];
            std::size_t found = step.size();
            for (std::size_t j = 0; j < step.size(); ++j)
              if (step[j].tag == ex.gold[k] && (k == 0 || static_cast<std::size_t>(step[j].parent) == gold_item)) {
                found = j;
                break;
              }
            if (found == step.size()) fell = k;
            else gold_item = found;
            gold_best[k] = found == 0;
          }
          std::size_t upto = fell < n ? fell : n - 1;
          bool wrong = fell < n || gold_item != 0;
          if (max_violation && wrong) {
            // Max-violation: learn from the prefix where the best sequence
            // beats the gold one by most.
            float gold_score = 0.0f, worst = -std::numeric_limits<float>::infinity();
            for (std::size_t k = 0; k < n; ++k) {
              const std::size_t i = sent.first + k;
              detail::ner_features(ex.doc, sent, ex.ctx, i, k > 0 ? ex.gold[k - 1] : -1,
                                   k > 1 ? ex.gold[k - 2] : -1, feats);
              std::fill(scores.begin(), scores.end(), 0.0f);
              model.score(feats, scores);
              gold_score += scores[ex.gold[k]];
              const float violation = beam.steps[k][0].score - gold_score;
              if (!gold_best[k] && violation > worst) {
                worst = violation;
                upto = k;
              }
            }
          }
          beam_tags.assign(n, 0);
          beam.tags_of(upto, 0, beam_tags);
          for (std::size_t k = 0; k < n; ++k) model.tick();
          if (wrong) update_sequence(model, ex, ex.gold, beam_tags, upto, feats);
          beam.tags_of(n - 1, 0, predicted);
          for (std::size_t k = 0; k < n; ++k) {
            correct += predicted[k] == ex.gold[k];
            ++total;
          }
          memory.add(ex.doc, sent, predicted, person_label);
          continue;
        }
        int prev1 = -1, prev2 = -1;
        for (std::size_t i = sent.first; i < sent.last; ++i) {
          detail::ner_features(ex.doc, sent, ex.ctx, i, prev1, prev2, feats);
          std::fill(scores.begin(), scores.end(), 0.0f);
          model.score(feats, scores);
          const int guess = detail::best_allowed_tag(scores, prev1, i + 1 == sent.last);
          const int truth = ex.gold[i];
          model.tick();
          model.update(feats, truth, guess);
          correct += guess == truth;
          ++total;
          predicted[i - sent.first] = static_cast<std::uint8_t>(guess);
          prev2 = prev1;
          prev1 = truth;
        }
        memory.add(ex.doc, sent, predicted, person_label);
      }
    }
    if (log)
      *log << "entities epoch " << epoch + 1 << ": train accuracy "
           << static_cast<double>(correct) / static_cast<double>(std::max<std::size_t>(total, 1)) << " ("
           << seconds_since(t0) << " s)\n";
  }
  return model;
}

}  // namespace

CorpusFiles find_corpora(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  CorpusFiles files;
  const fs::path kind = data_dir / "kind", ud = data_dir / "ud-italian";
  // The Moro chapter is left out: its annotation is silver (semi-automatic)
  // and, trained on, it lowers the scores on the gold chapters.
  for (const char* name : {"wikinews", "fiction", "degasperi"}) {
    const fs::path p = kind / (std::string(name) + "_train.tsv");
    if (fs::is_regular_file(p)) files.entity_files.push_back(p);
  }
  // Its words still help the word clusters.
  if (fs::is_directory(kind))
    for (const auto& entry : fs::directory_iterator(kind)) {
      const auto name = entry.path().filename().string();
      if (name.size() > 10 && name.ends_with("_train.tsv") &&
          std::find(files.entity_files.begin(), files.entity_files.end(), entry.path()) == files.entity_files.end())
        files.unlabelled_files.push_back(entry.path());
    }
  std::sort(files.unlabelled_files.begin(), files.unlabelled_files.end());
  if (fs::is_regular_file(kind / "it-ORG-wikipedia.txt")) files.organisation_list = kind / "it-ORG-wikipedia.txt";
  if (fs::is_directory(ud))
    for (const auto& entry : fs::directory_iterator(ud))
      if (entry.path().extension() == ".conllu") files.treebanks.push_back(entry.path());
  std::sort(files.treebanks.begin(), files.treebanks.end());
  // The entity chapters may also be chosen by name among the other files.
  if (files.treebanks.empty() || (files.entity_files.empty() && files.unlabelled_files.empty()))
    throw std::runtime_error("nessun corpus trovato in " + data_dir.string() +
                             " (attesi kind/*_train.tsv e ud-italian/*.conllu)");
  return files;
}

TrainingData read_training_data(const CorpusFiles& files, Split split) {
  TrainingData data;
  for (const auto& p : files.treebanks) {
    auto part = select_split(read_conllu(p), TREEBANK_BLOCK, split);
    data.treebank.insert(data.treebank.end(), part.begin(), part.end());
  }
  for (const auto& p : files.entity_files) {
    auto part = select_split(read_kind(p), KIND_BLOCK, split);
    data.entities.insert(data.entities.end(), part.begin(), part.end());
  }
  for (const auto& p : files.unlabelled_files)
    for (auto& s : select_split(read_kind(p), KIND_BLOCK, split)) data.unlabelled.push_back(std::move(s.words));
  if (!files.organisation_list.empty()) data.organisation_list = read_phrase_list(files.organisation_list);
  return data;
}

Gazetteer build_gazetteer(const std::vector<const NerSentence*>& sentences, const std::vector<std::string>& labels,
                          const std::vector<std::vector<std::u32string>>& organisation_list) {
  std::vector<std::pair<std::vector<std::uint64_t>, int>> phrases;
  std::map<std::uint64_t, Gazetteer::WordStats> words;
  auto norm_of = [](const std::u32string& w) { return make_lexeme(w).norm; };
  for (const NerSentence* s : sentences) {
    std::vector<std::uint64_t> norms;
    norms.reserve(s->words.size());
    for (const auto& w : s->words) norms.push_back(norm_of(w));
    for (std::size_t i = 0; i < norms.size(); ++i) {
      const auto it = std::find(labels.begin(), labels.end(), s->labels[i]);
      const std::size_t slot = it == labels.end() ? 3 : static_cast<std::size_t>(it - labels.begin());
      ++words[norms[i]].counts[std::min<std::size_t>(slot, 3)];
    }
    for (const auto& span : spans_from_labels(s->labels)) {
      const auto it = std::find(labels.begin(), labels.end(), span.label);
      if (it == labels.end() || span.last - span.first > Gazetteer::MAX_PHRASE) continue;
      phrases.emplace_back(std::vector<std::uint64_t>(norms.begin() + static_cast<std::ptrdiff_t>(span.first),
                                                      norms.begin() + static_cast<std::ptrdiff_t>(span.last)),
                           static_cast<int>(it - labels.begin()));
    }
  }
  for (const auto& phrase : organisation_list) {
    if (phrase.size() > Gazetteer::MAX_PHRASE) continue;
    std::vector<std::uint64_t> norms;
    for (const auto& w : phrase) norms.push_back(norm_of(w));
    phrases.emplace_back(std::move(norms), 3);
  }
  return Gazetteer(phrases, std::vector<std::pair<std::uint64_t, Gazetteer::WordStats>>(words.begin(), words.end()));
}

std::shared_ptr<const Pipeline> train_pipeline(const TrainingData& data, const TrainSettings& settings,
                                               nlohmann::ordered_json card, std::ostream* log) {
  const auto start = Clock::now();
  // One generator per component, so that a change in one leaves the
  // training of the others as it was.
  Rng tagger_rng(settings.seed), fold_rng(settings.seed + 1), parser_rng(settings.seed + 2),
      ner_rng(settings.seed + 3);
  const int folds = std::max(1, settings.folds);

  // ---- word clusters, from every word of the training text ----
  WordClusters clusters;
  if (settings.clusters) {
    std::vector<std::vector<std::u32string>> text;
    for (const auto& s : data.treebank) text.push_back(s.words);
    for (const auto& s : data.entities) text.push_back(s.words);
    text.insert(text.end(), data.unlabelled.begin(), data.unlabelled.end());
    ClusterSettings cs = settings.cluster_settings;
    cs.seed = settings.seed;
    clusters = learn_clusters(text, cs);
    if (log) *log << "clusters: " << clusters.size() << " words (" << seconds_since(start) << " s)\n";
  }

  // ---- treebank examples (with title-cased copies) ----
  std::vector<std::string> deprels;
  {
    std::set<std::string> all;
    for (const auto& s : data.treebank) all.insert(s.deprels.begin(), s.deprels.end());
    all.insert("root");
    deprels.assign(all.begin(), all.end());
  }
  const int root_label = detail::find_label(deprels, "root");
  std::vector<TreeExample> trees;
  for (std::size_t i = 0; i < data.treebank.size(); ++i) {
    const auto& s = data.treebank[i];
    const int fold = static_cast<int>((i / TREEBANK_BLOCK) % static_cast<std::size_t>(folds));
    auto add = [&](const std::vector<std::u32string>& words) {
      TreeExample ex;
      ex.doc = make_doc(std::vector<std::vector<std::u32string>>{words});
      clusters.fill(ex.doc);
      ex.fold = fold;
      const std::size_t n = words.size();
      for (std::size_t k = 0; k < n; ++k) {
        const int tag = upos_id(s.upos[k]);
        ex.gold_tags.push_back(static_cast<std::uint8_t>(tag < 0 ? upos_id("X") : tag));
        ex.gold_heads.push_back(s.heads[k] < 0 ? static_cast<int>(n) : s.heads[k]);
        ex.gold_labels.push_back(detail::find_label(deprels, s.deprels[k]));
      }
      projectivize(ex.gold_heads);
      trees.push_back(std::move(ex));
    };
    add(s.words);
    if (choose_copy(i, settings.title_case_share, settings.seed)) add(title_cased(s.words));
  }
  std::vector<const TreeExample*> all_trees;
  for (const auto& t : trees) all_trees.push_back(&t);

  // ---- tagger ----
  auto tagger_model = train_tagger_weights(all_trees, settings.tagger_epochs, tagger_rng, log, "tagger");
  WeightTable first_pass = tagger_model.averaged(settings.min_updates);
  if (log)
    *log << "tagger: " << first_pass.features() << " features, " << first_pass.weights() << " weights ("
         << seconds_since(start) << " s)\n";

  // ---- parser, on tags from taggers that did not see the sentence ----
  std::vector<std::uint64_t> scratch;
  for (int k = 0; k < folds && (settings.parser_epochs > 0 || settings.second_pass_tagger); ++k) {
    std::vector<const TreeExample*> rest;
    for (const auto& t : trees)
      if (t.fold != k || folds == 1) rest.push_back(&t);
    auto fold_model = train_tagger_weights(rest, settings.tagger_epochs, fold_rng, nullptr, "");
    const WeightTable fold_weights = fold_model.averaged(settings.min_updates);
    for (auto& t : trees) {
      if (t.fold != k) continue;
      t.doc.tags.assign(t.doc.size(), 0);
      detail::tag_sentence(t.doc, t.doc.sentences[0], fold_weights, t.doc.tags, scratch);
    }
  }
  if (log) *log << "parser: training tags ready (" << seconds_since(start) << " s)\n";
  // Second pass of the tagger, on those first-pass tags.
  WeightTable second_pass(UPOS_TAGS.size(), {});
  if (settings.second_pass_tagger) {
    auto model = train_tagger_weights(all_trees, settings.tagger_epochs, tagger_rng, log, "tagger, second pass", true);
    second_pass = model.averaged(settings.min_updates);
    if (log)
      *log << "tagger, second pass: " << second_pass.features() << " features (" << seconds_since(start) << " s)\n";
  }
  Tagger tagger(std::move(first_pass), clusters, std::move(second_pass));
  auto parser_model = train_parser_weights(trees, static_cast<int>(deprels.size()), root_label, settings, parser_rng, log);
  Parser parser(deprels, parser_model.averaged(settings.min_updates));
  if (log)
    *log << "parser: " << parser.weights().features() << " features, " << parser.weights().weights()
         << " weights (" << seconds_since(start) << " s)\n";

  // ---- recogniser ----
  std::vector<std::string> ner_labels;
  {
    std::set<std::string> all;
    for (const auto& s : data.entities)
      for (const auto& l : s.labels)
        if (l != "O") all.insert(l);
    ner_labels.assign(all.begin(), all.end());
  }
  if (ner_labels.empty() || ner_labels.size() > 3)
    throw std::runtime_error("il corpus delle entità deve avere da una a tre etichette");

  std::vector<std::vector<const NerSentence*>> by_fold(static_cast<std::size_t>(folds));
  std::vector<const NerSentence*> all_sentences;
  for (std::size_t i = 0; i < data.entities.size(); ++i) {
    by_fold[(i / KIND_BLOCK) % static_cast<std::size_t>(folds)].push_back(&data.entities[i]);
    all_sentences.push_back(&data.entities[i]);
  }
  std::vector<NerExample> ner_examples;
  std::vector<std::vector<std::size_t>> ner_documents;
  for (int k = 0; k < folds; ++k) {
    const auto& fold = by_fold[static_cast<std::size_t>(k)];
    std::vector<const NerSentence*> others;
    for (int j = 0; j < folds; ++j)
      if (j != k || folds == 1)
        others.insert(others.end(), by_fold[static_cast<std::size_t>(j)].begin(),
                      by_fold[static_cast<std::size_t>(j)].end());
    const Gazetteer gaz = build_gazetteer(others, ner_labels, data.organisation_list);
    auto add = [&](const std::vector<std::u32string>& words, const std::vector<std::string>& labels) {
      NerExample ex;
      ex.doc = make_doc(std::vector<std::vector<std::u32string>>{words});
      ex.gold = bilou_from_labels(labels, ner_labels);
      ex.fold = k;
      tagger.process(ex.doc);
      detail::ner_context(ex.doc, ex.doc.sentences[0], gaz, ex.ctx);
      ner_documents.back().push_back(ner_examples.size());
      ner_examples.push_back(std::move(ex));
    };
    // The fold's sentences as texts of consecutive sentences, some of them
    // again in capitals title-cased.
    for (std::size_t first = 0; first < fold.size(); first += NER_DOCUMENT_SENTENCES) {
      const std::size_t last = std::min(fold.size(), first + NER_DOCUMENT_SENTENCES);
      ner_documents.emplace_back();
      for (std::size_t i = first; i < last; ++i) add(fold[i]->words, fold[i]->labels);
      if (choose_copy(first * 31 + static_cast<std::size_t>(k), settings.title_case_share, settings.seed + 7)) {
        ner_documents.emplace_back();
        for (std::size_t i = first; i < last; ++i) add(title_cased(fold[i]->words), fold[i]->labels);
      }
    }
    // Deed-style texts with the names of this fold only, so the gazetteer
    // that their features see does not know them for certain.
    if (settings.deed_sentences > 0) {
      std::vector<NerSentence> fold_sentences;
      for (const auto* s : fold) fold_sentences.push_back(*s);
      const auto deeds =
          generate_deeds(collect_names(fold_sentences), settings.deed_sentences / static_cast<std::size_t>(folds),
                         settings.seed + 1000 + static_cast<std::uint64_t>(k), settings.deed_title_case_share);
      for (std::size_t i = 0; i < deeds.size(); ++i) {
        if (i % DEED_DOCUMENT_SENTENCES == 0) ner_documents.emplace_back();
        add(deeds[i].words, deeds[i].labels);
      }
    }
  }
  if (log)
    *log << "entities: " << ner_examples.size() << " training sentences in " << ner_documents.size()
         << " texts ready (" << seconds_since(start) << " s)\n";
  const auto per = std::find(ner_labels.begin(), ner_labels.end(), "PER");
  const int person_label = per == ner_labels.end() ? -1 : static_cast<int>(per - ner_labels.begin());
  auto ner_model = train_ner_weights(ner_examples, ner_documents, static_cast<int>(ner_labels.size()), person_label,
                                     settings.ner_epochs, settings.ner_beam,
                                     settings.ner_max_violation, settings.document_case, ner_rng, log);
  EntityRecogniser recogniser(ner_labels, ner_model.averaged(settings.min_updates),
                              build_gazetteer(all_sentences, ner_labels, data.organisation_list),
                              std::max<std::size_t>(settings.ner_beam, 1));
  if (log)
    *log << "entities: " << recogniser.weights().features() << " features, " << recogniser.weights().weights()
         << " weights, gazetteer " << recogniser.gazetteer().phrases() << " phrases and "
         << recogniser.gazetteer().words() << " words (" << seconds_since(start) << " s)\n";

  card["seed"] = settings.seed;
  card["training"] = {{"tagger_epochs", settings.tagger_epochs},
                      {"parser_epochs", settings.parser_epochs},
                      {"ner_epochs", settings.ner_epochs},
                      {"ner_beam", settings.ner_beam},
                      {"ner_max_violation", settings.ner_max_violation},
                      {"document_case", settings.document_case},
                      {"second_pass_tagger", settings.second_pass_tagger},
                      {"folds", folds},
                      {"explore", settings.explore},
                      {"title_case_share", settings.title_case_share},
                      {"deed_sentences", settings.deed_sentences},
                      {"deed_title_case_share", settings.deed_title_case_share},
                      {"min_updates", settings.min_updates},
                      {"clusters", clusters.size()},
                      {"treebank_sentences", data.treebank.size()},
                      {"entity_sentences", data.entities.size()}};
  return std::make_shared<const Pipeline>(std::move(card), std::move(tagger), std::move(parser),
                                          std::move(recogniser));
}

}  // namespace velatro::nlp
