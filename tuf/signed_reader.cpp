// One pass over a signed document's parse events: the tree, the canonical
// form of "signed" and, for targets metadata, the checked index of its entries. Targets metadata
// may list many thousands of entries; a tree node per member of each, walked again for the
// canonical form and for the checks, cost more than the rest of an update together.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "tuf/internal.h"

namespace tuf::internal {
namespace {

using nlohmann::json;

// Text per target entry, at least, in metadata as repositories write it:
// one SHA-256 digest alone is 64 characters.
constexpr size_t kEntryBytesAtLeast = 96;

bool IsHexText(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Where an open container stands in the document.
enum class Place : uint8_t {
  kOther,
  kEnvelope,  // the whole document
  kSigned,    // its "signed" object
  kTargets,   // the "targets" object of "signed", when entries are collected
  kEntry,     // one target entry
  kHashes,    // the "hashes" object of an entry
};

struct Frame {
  Place place = Place::kOther;
  bool is_object = false;
  bool canonical = false;  // its members go into the canonical form
  bool first = true;       // no member written yet
  json* node = nullptr;    // its node in the tree, if it has one
  std::string key;         // the key of the member being read
  bool has_key = false;
};

// The entry being read and what its check found.
struct EntryCheck {
  TargetEntry entry;
  bool length = false;
  size_t hashes = 0;  // members of "hashes", when it is an object
  bool hashes_object = false;
  bool bad = false;       // "length" or "hashes" of the wrong kind
  bool bad_hash = false;  // a digest that is not a hexadecimal string
};

// Builds the results from a document's events, in document order.
class Reader {
 public:
  Reader(ReadDocument& result, bool collect_entries, size_t max_depth)
      : result_(result), collect_entries_(collect_entries), max_depth_(max_depth) {}

  bool unsorted() const { return unsorted_; }
  bool too_deep() const { return too_deep_; }

  void Null() {
    CheckEntryMember(false, false);
    Scalar([] { return json(nullptr); }, [&] { out().append("null"); });
  }
  void Boolean(bool value) {
    CheckEntryMember(false, false);
    Scalar([&] { return json(value); }, [&] { out().append(value ? "true" : "false"); });
  }
  void Integer(int64_t value) {
    CheckEntryMember(value >= 0, false);
    Scalar([&] { return json(value); }, [&] { AppendNumber(value); });
  }
  void Unsigned(uint64_t value) {
    CheckEntryMember(value <= static_cast<uint64_t>(INT64_MAX), false);
    Scalar([&] { return json(value); }, [&] { AppendNumber(value); });
  }
  // Numbers with a fraction or an exponent, and values JSON text cannot hold.
  void NoCanonicalValue(json value) {
    CheckEntryMember(false, false);
    Scalar([&] { return std::move(value); }, [&] { NoCanonicalForm(); });
  }
  void String(std::string_view value) {
    CheckEntryMember(false, IsHexText(value));
    Scalar([&] { return json(value); }, [&] { AppendCanonicalString(out(), value); });
  }
  // These return false where reading stops: too deep, or keys out of order.
  bool StartObject() { return Open(true); }
  bool StartArray() { return Open(false); }
  bool Key(std::string_view key) {
    Frame& frame = frames_.back();
    // Canonical JSON orders keys by their bytes. The RapidJSON walk feeds
    // them in that order; from nlohmann/json's parser, anything else (repeated
    // keys included) is read again through a sorted tree.
    if (frame.has_key && !(std::string_view(frame.key) < key)) {
      unsorted_ = true;
      return false;
    }
    frame.key = key;
    frame.has_key = true;
    if (frame.place == Place::kHashes) ++entry_.hashes;
    if (frame.canonical) {
      if (!frame.first) out() += ',';
      frame.first = false;
      const size_t start = out().size();
      AppendCanonicalString(out(), key);
      // Between the quotes: the target path as the canonical form writes it.
      path_offset_ = start + 1;
      path_length_ = out().size() - start - 2;
      out() += ':';
    }
    return true;
  }
  void End() { Close(); }

 private:
  std::string& out() { return result_.canonical; }

  template <typename Number>
  void AppendNumber(Number value) {
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    out().append(buffer, end);
  }

  void NoCanonicalForm() {
    if (!result_.canonical_error)
      result_.canonical_error = "canonical JSON has no form for this value";
  }

  // A scalar read where an entry's "length" or a digest stands: whether it
  // is a valid length, a valid digest.
  void CheckEntryMember(bool valid_length, bool valid_digest) {
    if (frames_.empty()) return;
    const Frame& parent = frames_.back();
    if (parent.place == Place::kEntry && parent.key == "length") {
      if (valid_length) {
        entry_.length = true;
      } else {
        entry_.bad = true;
      }
    } else if (parent.place == Place::kEntry && parent.key == "hashes") {
      entry_.bad = true;
    } else if (parent.place == Place::kHashes && !valid_digest) {
      entry_.bad_hash = true;
    }
  }

  // Before any value: the separator in an array of the canonical form.
  void BeginValue() {
    if (frames_.empty()) return;
    Frame& parent = frames_.back();
    if (parent.canonical && !parent.is_object) {
      if (!parent.first) out() += ',';
      parent.first = false;
    }
  }

  // Puts `value` into the tree where the parser stands, unless it belongs
  // to a target entry. Returns its node.
  json* Insert(json value) {
    if (frames_.empty()) {
      result_.whole = std::move(value);
      return &result_.whole;
    }
    Frame& parent = frames_.back();
    if (parent.node == nullptr) return nullptr;
    if (parent.node->is_array()) {
      parent.node->push_back(std::move(value));
      return &parent.node->back();
    }
    json& slot = (*parent.node)[parent.key];
    slot = std::move(value);
    return &slot;
  }

  // `make` builds the value's tree node, only when it goes into the tree.
  template <typename Make, typename Write>
  void Scalar(Make make, Write write) {
    BeginValue();
    const bool canonical = !frames_.empty() && frames_.back().canonical;
    if (!frames_.empty() && frames_.back().place == Place::kTargets) StartEntry(true);
    if (canonical) write();
    if (frames_.empty() ||
        (frames_.back().node != nullptr && frames_.back().place != Place::kTargets)) {
      Insert(make());
    }
    if (!frames_.empty() && frames_.back().place == Place::kTargets) EndEntry();
  }

  bool Open(bool is_object) {
    if (frames_.size() >= max_depth_) {
      too_deep_ = true;
      return false;
    }
    BeginValue();
    Frame frame;
    frame.is_object = is_object;
    const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
    if (parent == nullptr) {
      frame.place = is_object ? Place::kEnvelope : Place::kOther;
    } else if (parent->place == Place::kEnvelope && parent->key == "signed" && is_object) {
      frame.place = Place::kSigned;
      frame.canonical = true;
    } else if (parent->place == Place::kSigned && parent->key == "targets" && is_object &&
               collect_entries_) {
      frame.place = Place::kTargets;
    } else if (parent->place == Place::kTargets) {
      StartEntry(!is_object);
      if (is_object) frame.place = Place::kEntry;
    } else if (parent->place == Place::kEntry && parent->key == "hashes" && is_object) {
      frame.place = Place::kHashes;
      entry_.hashes_object = true;
    } else if (parent->place == Place::kEntry &&
               (parent->key == "hashes" || parent->key == "length")) {
      entry_.bad = true;
    } else if (parent->place == Place::kHashes) {
      entry_.bad_hash = true;
    }
    if (parent != nullptr) frame.canonical = frame.canonical || parent->canonical;
    if (frame.canonical) out() += is_object ? '{' : '[';
    // Entries stay out of the tree: they are read from the canonical form
    // when asked for. Their "targets" object stays in it, empty.
    const bool in_tree = parent == nullptr || parent->node != nullptr;
    if (in_tree && parent != nullptr && parent->place == Place::kTargets) {
      frame.node = nullptr;
    } else if (in_tree) {
      frame.node = Insert(is_object ? json::object() : json::array());
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  void Close() {
    const Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.canonical) out() += frame.is_object ? '}' : ']';
    if (!frames_.empty() && frames_.back().place == Place::kTargets) EndEntry();
  }

  // A member of "targets" begins; `not_object` when it is not an object.
  void StartEntry(bool not_object) {
    entry_ = EntryCheck{};
    entry_.entry = {path_offset_, path_length_, out().size(), 0};
    entry_.bad = not_object;
  }

  void EndEntry() {
    const bool complete = !entry_.bad && entry_.length && entry_.hashes_object && entry_.hashes > 0;
    if (!result_.invalid_entry) {
      if (!complete) {
        result_.invalid_entry = fmt::format("invalid target {}", frames_.back().key);
      } else if (entry_.bad_hash) {
        result_.invalid_entry = fmt::format("invalid hash of target {}", frames_.back().key);
      }
    }
    entry_.entry.length = out().size() - entry_.entry.offset;
    result_.entries.push_back(entry_.entry);
  }

  ReadDocument& result_;
  const bool collect_entries_;
  std::vector<Frame> frames_;
  EntryCheck entry_;
  size_t path_offset_ = 0;  // of the last key written
  size_t path_length_ = 0;
  const size_t max_depth_;
  bool too_deep_ = false;
  bool unsorted_ = false;
};

// nlohmann/json's event parser feeding a Reader: for the documents
// RapidJSON does not read (see ReadSignedDocument).
class NlohmannEvents final : public nlohmann::json_sax<json> {
 public:
  explicit NlohmannEvents(Reader& reader) : reader_(reader) {}

  bool null() override { return reader_.Null(), true; }
  bool boolean(bool value) override { return reader_.Boolean(value), true; }
  bool number_integer(number_integer_t value) override { return reader_.Integer(value), true; }
  bool number_unsigned(number_unsigned_t value) override { return reader_.Unsigned(value), true; }
  bool number_float(number_float_t value, const string_t&) override {
    return reader_.NoCanonicalValue(json(value)), true;
  }
  bool string(string_t& value) override { return reader_.String(value), true; }
  bool binary(binary_t&) override { return reader_.NoCanonicalValue(json()), true; }
  bool start_object(std::size_t) override { return reader_.StartObject(); }
  bool start_array(std::size_t) override { return reader_.StartArray(); }
  bool key(string_t& key) override { return reader_.Key(key); }
  bool end_object() override { return reader_.End(), true; }
  bool end_array() override { return reader_.End(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Reader& reader_;
};

enum class Walk {
  kDone,
  kStopped,    // the reader stopped it
  kReadAgain,  // a value RapidJSON reads otherwise than nlohmann/json
};

// Whether a string RapidJSON read holds a UTF-16 surrogate, encoded as UTF-8
// (0xED 0xA0 to 0xBF ...): RapidJSON 1.1 decodes an escaped low surrogate
// with no high one before it ("\udc00") into one, where nlohmann/json
// refuses the text.
bool HoldsSurrogate(std::string_view text) {
  for (size_t at = text.find('\xed'); at != std::string_view::npos;
       at = text.find('\xed', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xa0) return true;
  }
  return false;
}

// What a text holds that decides how RapidJSON reads it: a NUL byte, bytes
// beyond ASCII (whose UTF-8 RapidJSON must check, a third of its time
// otherwise spent on every byte) and escapes (which may make a lone
// surrogate). One pass of eight bytes at a time, without branches.
struct Survey {
  bool nul = false;
  bool beyond_ascii = false;
  bool escapes = false;
};

Survey SurveyText(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  constexpr uint64_t kBackslashes = kOnes * '\\';
  // Whether a byte is zero (or, xored, a backslash): the classic
  // word-at-a-time test, (v - 0x01...) & ~v & 0x80..., exact for "any byte".
  uint64_t zero = 0, backslash = 0, high = 0;
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    zero |= (word - kOnes) & ~word;
    backslash |= ((word ^ kBackslashes) - kOnes) & ~(word ^ kBackslashes);
    high |= word;
  }
  Survey survey;
  for (; at < text.size(); ++at) {
    survey.nul |= text[at] == '\0';
    survey.escapes |= text[at] == '\\';
    survey.beyond_ascii |= static_cast<unsigned char>(text[at]) >= 0x80;
  }
  survey.nul |= (zero & kHighs) != 0;
  survey.escapes |= (backslash & kHighs) != 0;
  survey.beyond_ascii |= (high & kHighs) != 0;
  return survey;
}

// RapidJSON's events feeding a Reader, straight from the text: the values
// RapidJSON reads otherwise than nlohmann/json stop the parse (read_again).
class RapidJSONEvents {
 public:
  // `check_surrogates`: whether the text may make one (see Survey).
  RapidJSONEvents(Reader& reader, bool check_surrogates)
      : reader_(reader), check_surrogates_(check_surrogates) {}

  bool read_again() const { return read_again_; }

  bool Null() { return reader_.Null(), true; }
  bool Bool(bool value) { return reader_.Boolean(value), true; }
  bool Int(int value) { return Int64(value); }
  bool Uint(unsigned value) { return Uint64(value); }
  // As in the walk: numbers without a sign, "-0" too, are unsigned.
  bool Int64(int64_t value) {
    if (value < 0) return reader_.Integer(value), true;
    return Uint64(static_cast<uint64_t>(value));
  }
  bool Uint64(uint64_t value) { return reader_.Unsigned(value), true; }
  bool Double(double) { return ReadAgain(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return ReadAgain(); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view value(text, length);
    if (check_surrogates_ && HoldsSurrogate(value)) return ReadAgain();
    return reader_.String(value), true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view key(text, length);
    if (check_surrogates_ && HoldsSurrogate(key)) return ReadAgain();
    return reader_.Key(key);
  }
  bool StartObject() { return reader_.StartObject(); }
  bool EndObject(rapidjson::SizeType) { return reader_.End(), true; }
  bool StartArray() { return reader_.StartArray(); }
  bool EndArray(rapidjson::SizeType) { return reader_.End(), true; }

 private:
  bool ReadAgain() {
    read_again_ = true;
    return false;
  }

  Reader& reader_;
  const bool check_surrogates_;
  bool read_again_ = false;
};

// The iterative parse keeps its stack on the heap, however deep the text
// nests; malformed UTF-8 is refused, as nlohmann/json refuses it (ASCII
// text needs no check).
constexpr unsigned kRapidJSONFlags = rapidjson::kParseIterativeFlag;
constexpr unsigned kRapidJSONUTF8Flags = kRapidJSONFlags | rapidjson::kParseValidateEncodingFlag;

// RapidJSON's parse of `text` into `events`, with the UTF-8 check where
// the text needs it.
template <typename Events>
bool ParseEvents(std::string_view text, const Survey& survey, Events& events) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader parser;
  return survey.beyond_ascii ? !parser.Parse<kRapidJSONUTF8Flags>(stream, events).IsError()
                             : !parser.Parse<kRapidJSONFlags>(stream, events).IsError();
}

// A document's parse events in document order (a tape), for a document
// with keys out of order: walked again, each object's members are fed in
// canonical order. Strings are kept in one buffer; a container's token
// names the index of its end.
class Tape {
 public:
  enum class Kind : uint8_t {
    kNull,
    kFalse,
    kTrue,
    kSigned,
    kUnsigned,
    kString,
    kObject,
    kArray,
    kEnd
  };
  struct Token {
    Kind kind;
    uint64_t value;       // a number; a string's offset; a container's end
    uint32_t length = 0;  // a string's
  };

  // The handler of RapidJSON's parse (as RapidJSONEvents, but kept).
  class Events {
   public:
    Events(Tape& tape, bool check_surrogates) : tape_(tape), check_surrogates_(check_surrogates) {}
    bool read_again() const { return read_again_; }

    bool Null() { return Add(Kind::kNull, 0); }
    bool Bool(bool value) { return Add(value ? Kind::kTrue : Kind::kFalse, 0); }
    bool Int(int value) { return Int64(value); }
    bool Uint(unsigned value) { return Uint64(value); }
    bool Int64(int64_t value) {
      if (value < 0) return Add(Kind::kSigned, static_cast<uint64_t>(value));
      return Uint64(static_cast<uint64_t>(value));
    }
    bool Uint64(uint64_t value) { return Add(Kind::kUnsigned, value); }
    bool Double(double) { return ReadAgain(); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return ReadAgain(); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
      return AddString(std::string_view(text, length));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
      return AddString(std::string_view(text, length));
    }
    bool StartObject() { return Open(Kind::kObject); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(Kind::kArray); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

   private:
    bool Add(Kind kind, uint64_t value, uint32_t length = 0) {
      tape_.tokens_.push_back(Token{kind, value, length});
      return true;
    }
    bool AddString(std::string_view text) {
      if (check_surrogates_ && HoldsSurrogate(text)) return ReadAgain();
      const size_t offset = tape_.strings_.size();
      tape_.strings_.append(text);
      return Add(Kind::kString, offset, static_cast<uint32_t>(text.size()));
    }
    bool Open(Kind kind) {
      open_.push_back(tape_.tokens_.size());
      return Add(kind, 0);
    }
    bool Close() {
      tape_.tokens_[open_.back()].value = tape_.tokens_.size();
      open_.pop_back();
      return Add(Kind::kEnd, 0);
    }
    bool ReadAgain() {
      read_again_ = true;
      return false;
    }

    Tape& tape_;
    const bool check_surrogates_;
    std::vector<size_t> open_;
    bool read_again_ = false;
  };

  // Feeds `reader` the events of the value at `index`, members of objects
  // in canonical order. Depth is bounded by the reader, which stops at its
  // limit.
  Walk Feed(size_t index, Reader& reader) const {
    const Token& token = tokens_[index];
    switch (token.kind) {
      case Kind::kObject:
        return FeedObject(index, reader);
      case Kind::kArray:
        if (!reader.StartArray()) return Walk::kStopped;
        for (size_t at = index + 1; at < token.value; at = Next(at)) {
          if (const Walk walk = Feed(at, reader); walk != Walk::kDone) return walk;
        }
        reader.End();
        return Walk::kDone;
      case Kind::kString:
        reader.String(Text(token));
        return Walk::kDone;
      case Kind::kSigned:
        reader.Integer(static_cast<int64_t>(token.value));
        return Walk::kDone;
      case Kind::kUnsigned:
        reader.Unsigned(token.value);
        return Walk::kDone;
      case Kind::kTrue:
      case Kind::kFalse:
        reader.Boolean(token.kind == Kind::kTrue);
        return Walk::kDone;
      case Kind::kNull:
        reader.Null();
        return Walk::kDone;
      case Kind::kEnd:
        break;
    }
    return Walk::kReadAgain;
  }

 private:
  std::string_view Text(const Token& token) const {
    return std::string_view(strings_).substr(token.value, token.length);
  }
  // The index after the value at `index`.
  size_t Next(size_t index) const {
    const Token& token = tokens_[index];
    return token.kind == Kind::kObject || token.kind == Kind::kArray ? token.value + 1 : index + 1;
  }

  // Members sorted by key; of a repeated key only the last one, as a tree
  // parse keeps it. (Equal keys keep their order of appearance: std::sort on
  // the key and then the place rather than std::stable_sort, whose temporary
  // buffer libstdc++ 12 takes through a function deprecated in C++23.)
  Walk FeedObject(size_t index, Reader& reader) const {
    if (!reader.StartObject()) return Walk::kStopped;
    std::vector<size_t> keys;  // the members' key tokens
    for (size_t at = index + 1; at < tokens_[index].value; at = Next(at + 1)) keys.push_back(at);
    const auto key = [this](size_t at) { return Text(tokens_[at]); };
    const bool in_order = std::ranges::adjacent_find(keys, [&key](size_t a, size_t b) {
                            return !(key(a) < key(b));
                          }) == keys.end();
    if (!in_order) {
      std::sort(keys.begin(), keys.end(),
                [&key](size_t a, size_t b) { return key(a) != key(b) ? key(a) < key(b) : a < b; });
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + 1 < keys.size() && key(keys[i + 1]) == key(keys[i])) continue;
      if (!reader.Key(key(keys[i]))) return Walk::kStopped;
      if (const Walk walk = Feed(keys[i] + 1, reader); walk != Walk::kDone) return walk;
    }
    reader.End();
    return Walk::kDone;
  }

  std::vector<Token> tokens_;
  std::string strings_;
};

ReadOutcome Outcome(bool read, const Reader& reader) {
  if (read) return ReadOutcome::kRead;
  if (reader.too_deep()) return ReadOutcome::kTooDeep;
  return reader.unsorted() ? ReadOutcome::kUnsorted : ReadOutcome::kNotJSON;
}

void StartResult(ReadDocument& result, bool collect_entries, size_t size_hint, size_t bytes_size) {
  result = ReadDocument{};
  result.canonical.reserve(std::max(size_hint, bytes_size));
  // Room for the entries the text can hold, so that the index is not copied
  // as it grows (more, of smaller entries, and it grows as usual).
  if (collect_entries) result.entries.reserve(size_hint / kEntryBytesAtLeast);
}

}  // namespace

// RapidJSON reads the text several times faster than nlohmann/json's
// character-by-character parser, which took most of a refresh's time.
// (simdjson, faster still, has no static library in Debian, and the shipped
// programs carry every library but glibc inside.) Its events go straight to
// the reader; a document with keys out of order (which the reader does not
// take from events) is parsed again into a tape of its events, walked with
// each object's members sorted.
// The documents RapidJSON refuses, and those with values it reads otherwise
// (a number with a fraction or an exponent, an integer beyond 64 bits, a
// lone escaped low surrogate), are read again with nlohmann/json: what is
// accepted and refused, and every message, stay as they were. So are texts
// with a NUL byte, where RapidJSON's parse would end as at the text's end.
ReadOutcome ReadSignedDocument(std::string_view bytes, bool collect_entries, size_t max_depth,
                               ReadDocument& result, size_t size_hint) {
  StartResult(result, collect_entries, size_hint, bytes.size());
  if (const Survey survey = SurveyText(bytes); !survey.nul) {
    bool read_again = false;
    {
      Reader reader(result, collect_entries, max_depth);
      RapidJSONEvents events(reader, survey.escapes || survey.beyond_ascii);
      const bool parsed = ParseEvents(bytes, survey, events);
      if (parsed || reader.too_deep()) return Outcome(parsed, reader);
      read_again = events.read_again() || !reader.unsorted();
    }
    if (!read_again) {
      // Keys out of order: the events again, kept, and fed with each
      // object's members sorted.
      StartResult(result, collect_entries, size_hint, bytes.size());
      Tape tape;
      Tape::Events events(tape, survey.escapes || survey.beyond_ascii);
      if (ParseEvents(bytes, survey, events)) {
        Reader reader(result, collect_entries, max_depth);
        const Walk walk = tape.Feed(0, reader);
        if (walk != Walk::kReadAgain) return Outcome(walk == Walk::kDone, reader);
      }
    }
    StartResult(result, collect_entries, size_hint, bytes.size());
  }
  Reader reader(result, collect_entries, max_depth);
  NlohmannEvents events(reader);
  return Outcome(json::sax_parse(bytes, &events), reader);
}

int CompareWrittenKey(std::string_view written, std::string_view key) {
  size_t i = 0;
  size_t j = 0;
  for (; i < written.size() && j < key.size(); ++i, ++j) {
    // Canonical strings escape only '"' and '\\', with a backslash.
    if (written[i] == '\\' && i + 1 < written.size()) ++i;
    const auto a = static_cast<unsigned char>(written[i]);
    const auto b = static_cast<unsigned char>(key[j]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (i < written.size()) return 1;
  return j < key.size() ? -1 : 0;
}

std::string WrittenKey(std::string_view written) {
  std::string key;
  key.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\\' && i + 1 < written.size()) ++i;
    key += written[i];
  }
  return key;
}

std::string EntryText(std::string_view canonical) {
  // The canonical form writes no whitespace, so any control character is
  // inside a string, where JSON wants it escaped.
  if (std::ranges::none_of(canonical,
                           [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return std::string(canonical);
  }
  std::string text;
  text.reserve(canonical.size() + 16);
  for (char c : canonical) {
    if (static_cast<unsigned char>(c) < 0x20) {
      text += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace tuf::internal
