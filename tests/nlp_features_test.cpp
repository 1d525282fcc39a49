// What the recogniser and the tagger read beyond the words themselves: word
// clusters, how a word is written elsewhere in the text, and the beam that
// searches the entity tags of a sentence.
#include <gtest/gtest.h>

#ifdef VELATRO_HAVE_NLP

#include <string>
#include <vector>

#include "support/nlp_tiny_model.hpp"
#include "velatro/nlp/chars.hpp"
#include "velatro/nlp/clusters.hpp"
#include "velatro/nlp/entities.hpp"
#include "velatro/nlp/pipeline.hpp"
#include "velatro/nlp/train/clusters.hpp"

namespace velatro::nlp {
namespace {

std::uint64_t norm_of(const char* word) { return make_lexeme(chars::from_utf8(word)).norm; }

// Every person lives in every city: the names share their neighbours, and
// so do the cities, but names and cities have none in common.
const char* const NAMES[] = {"Rossi", "Bianchi", "Verdi", "Neri", "Russo", "Ferrari"};
const char* const CITIES[] = {"Roma", "Milano", "Torino", "Napoli", "Bari", "Genova"};

std::vector<std::vector<std::u32string>> name_city_corpus() {
  std::vector<std::vector<std::u32string>> out;
  for (const char* name : NAMES)
    for (const char* city : CITIES)
      out.push_back({U"il", U"signor", chars::from_utf8(name), U"abita", U"a", chars::from_utf8(city), U"."});
  return out;
}

TEST(WordClusters, WordsInTheSameCompanyShareTheirPath) {
  const auto clusters = learn_clusters(name_city_corpus(), ClusterSettings{});
  const std::uint16_t name = clusters.path(norm_of("Rossi")), city = clusters.path(norm_of("Roma"));
  ASSERT_NE(name, 0);
  ASSERT_NE(city, 0);
  for (const char* w : NAMES) EXPECT_EQ(clusters.path(norm_of(w)), name) << w;
  for (const char* w : CITIES) EXPECT_EQ(clusters.path(norm_of(w)), city) << w;
  EXPECT_NE(WordClusters::prefix(name, 1), WordClusters::prefix(city, 1)) << "split apart at the first level";
  EXPECT_EQ(clusters.path(norm_of("ROSSI")), name) << "looked up by normal form";
  EXPECT_EQ(clusters.path(norm_of("Palermo")), 0) << "a word never seen has no cluster";
}

TEST(WordClusters, RareWordsAreLeftOut) {
  auto corpus = name_city_corpus();
  corpus.push_back({U"il", U"signor", U"Esposito", U"abita", U"a", U"Roma", U"."});
  const auto clusters = learn_clusters(corpus, ClusterSettings{});
  EXPECT_EQ(clusters.path(norm_of("Esposito")), 0);
}

TEST(WordClusters, PrefixesNestAndUnknownStaysUnknown) {
  const std::uint16_t path = WordClusters::KNOWN | 0b101'011'110'001;
  for (int levels = 1; levels <= WordClusters::LEVELS; ++levels)
    for (int shorter = 1; shorter < levels; ++shorter)
      EXPECT_NE(WordClusters::prefix(path, levels), WordClusters::prefix(path, shorter));
  const std::uint16_t sibling = WordClusters::KNOWN | 0b101'011'110'111;
  EXPECT_EQ(WordClusters::prefix(path, 3), WordClusters::prefix(sibling, 3));
  EXPECT_NE(WordClusters::prefix(path, 4), WordClusters::prefix(sibling, 4));
  for (int levels = 1; levels <= WordClusters::LEVELS; ++levels) EXPECT_EQ(WordClusters::prefix(0, levels), 0);
}

TEST(WordClusters, ReproducibleAndKeptByTheFile) {
  const auto a = learn_clusters(name_city_corpus(), ClusterSettings{});
  const auto b = learn_clusters(name_city_corpus(), ClusterSettings{});
  ByteWriter wa, wb;
  a.write(wa);
  b.write(wb);
  EXPECT_EQ(wa.bytes(), wb.bytes());

  WordClusters read;
  ByteReader in(wa.bytes());
  read.read(in);
  EXPECT_EQ(in.remaining(), 0u);
  for (const char* w : {"Rossi", "Roma", "signor", "Palermo"}) EXPECT_EQ(read.path(norm_of(w)), a.path(norm_of(w))) << w;

  // No clusters at all: still a valid file part, and the features stay silent.
  WordClusters none;
  ByteWriter wn;
  none.write(wn);
  ByteReader nin(wn.bytes());
  WordClusters none_read;
  none_read.read(nin);
  Doc doc = make_doc(U"Mario Rossi abita a Roma.");
  none_read.fill(doc);
  EXPECT_TRUE(doc.clusters.empty());
  a.fill(doc);
  ASSERT_EQ(doc.clusters.size(), doc.size());
  EXPECT_EQ(doc.clusters[1], a.path(norm_of("Rossi")));
}

struct CaseOfWord {
  const char* text;
  std::size_t token;  // index in the whole text
  std::uint8_t bits;
};

class DocCaseBits : public ::testing::TestWithParam<CaseOfWord> {};

TEST_P(DocCaseBits, LookAtTheOtherOccurrencesOnly) {
  const auto& c = GetParam();
  const Doc doc = make_doc(chars::from_utf8(c.text));
  DocCase cases;
  for (const auto& sent : doc.sentences) cases.add(doc, sent);
  const Sentence* within = nullptr;
  for (const auto& sent : doc.sentences)
    if (c.token >= sent.first && c.token < sent.last) within = &sent;
  ASSERT_NE(within, nullptr);
  EXPECT_EQ(cases.lookup(doc, *within, c.token), c.bits)
      << c.text << " token " << chars::to_utf8(std::u32string(doc.form(c.token)));
}

constexpr auto CAP = DocCase::CAPITALISED;
constexpr auto LOW = DocCase::LOWER;

INSTANTIATE_TEST_SUITE_P(
    Texts, DocCaseBits,
    ::testing::Values(
        // Capitalised at the start of a sentence says nothing; in the middle it does.
        CaseOfWord{"Rossi arriva. Poi Rossi parla.", 0, CAP},
        CaseOfWord{"Rossi arriva. Poi Rossi parla.", 4, 0},
        // The token itself is not "elsewhere".
        CaseOfWord{"Ieri Rossi arriva.", 1, 0},
        CaseOfWord{"Ieri Rossi e Rossi.", 1, CAP},
        // The same word in lower case elsewhere, and both.
        CaseOfWord{"La Rosa fiorisce. Una rosa rossa.", 1, LOW},
        CaseOfWord{"La Rosa fiorisce. Una rosa e la Rosa.", 5, CAP},
        CaseOfWord{"La Rosa fiorisce. Una rosa e la Rosa.", 1, CAP | LOW},
        // Words in capitals and tokens without letters are neither.
        CaseOfWord{"Il ROSSI e il Rossi.", 4, 0},
        CaseOfWord{"Nel 2020 e nel 2020.", 1, 0}));

// Greedy decoding as a single loop over the full features, to compare with
// the beam that scores the two halves of the features apart.
std::vector<std::uint8_t> greedy_tags(const EntityRecogniser& rec, const Doc& doc, const Sentence& sent,
                                      const detail::NerContext& ctx) {
  std::vector<std::uint8_t> tags;
  std::vector<std::uint64_t> feats;
  std::vector<float> scores(rec.weights().classes());
  int prev1 = -1, prev2 = -1;
  for (std::size_t i = sent.first; i < sent.last; ++i) {
    detail::ner_features(doc, sent, ctx, i, prev1, prev2, feats);
    std::fill(scores.begin(), scores.end(), 0.0f);
    rec.weights().score(feats, scores);
    const int best = detail::best_allowed_tag(scores, prev1, i + 1 == sent.last);
    tags.push_back(static_cast<std::uint8_t>(best));
    prev2 = prev1;
    prev1 = best;
  }
  return tags;
}

TEST(NerBeam, WidthOneIsGreedyAndEveryWidthGivesWellFormedTags) {
  const auto model = testing::train_tiny_model("tiny");
  const auto& rec = model->recogniser();
  for (const char* text : {"Il signor Mario Rossi abita a Roma.", "La Banca d'Italia ha sede a Roma.",
                           "IL NOTAIO PAOLO NERI LEGGE L'ATTO.", "Roma", "Luca Bianchi lavora per la Fiat a Torino."}) {
    Doc doc = make_doc(chars::from_utf8(text));
    model->tagger().process(doc);
    for (const auto& sent : doc.sentences) {
      detail::NerContext ctx;
      detail::ner_context(doc, sent, rec.gazetteer(), ctx);
      detail::NerBeam beam;
      for (std::size_t width : {1u, 2u, 5u}) {
        std::vector<std::uint8_t> tags(sent.size());
        detail::recognise_sentence(doc, sent, ctx, rec.weights(), width, tags, beam);
        if (width == 1) {
          EXPECT_EQ(tags, greedy_tags(rec, doc, sent, ctx)) << text;
        }
        int prev = -1;
        for (const auto t : tags) {
          EXPECT_TRUE(bilou_allowed(prev, t)) << text << " width " << width;
          prev = t;
        }
        EXPECT_TRUE(bilou_final(prev)) << text << " width " << width;
        EXPECT_LE(beam.steps.back().size(), width);
      }
    }
  }
}

}  // namespace
}  // namespace velatro::nlp

#endif
