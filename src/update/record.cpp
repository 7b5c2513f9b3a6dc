// The release record's reader: a SAX handler over nlohmann/json that fills
// the record as the parser's events arrive, fed from the response body as
// it comes.
#include <algorithm>
#include <array>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "base/text.h"
#include "update/record.h"

namespace quillmere {
namespace {

constexpr const char* errUnreadable = "无法读取 GitHub 发布信息";
constexpr size_t recordRoom = size_t(1) << 20;
// GitHub's records nest four deep (record, assets, asset, uploader); a
// record nested past this is refused rather than followed.
constexpr int nestingRoom = 64;
// GitHub's limit of files per release; a longer list is no release record,
// and holding it would cost many times the record's size.
constexpr size_t assetRoom = 1000;

// Reads the record from the parser's events, never through nlohmann's
// document tree (copying a deeply nested one recursed past the stack): a
// value under an ignored key is only counted through, nesting deeper than
// any release record is refused, and so is a record that is not an object,
// at its first event.
class releaseReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  releaseInfo info;
  bool complete() const { return place_ == placeDone; }

  bool null() override {
    if (skipping()) return true;
    if (place_ == placeStart) return finish();
    if (place_ == placeAssets) return addAsset();
    if (field_ == fieldAssets) info.Assets.clear();
    return true;
  }
  bool boolean(bool v) override {
    if (ignored()) return true;
    if (field_ != fieldDraft && field_ != fieldPrerelease) return false;
    (field_ == fieldDraft ? info.Draft : info.Prerelease) = v;
    return true;
  }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > number_unsigned_t(INT64_MAX)) return ignored();
    return number(int64_t(v));
  }
  bool number_float(number_float_t, const string_t&) override { return ignored(); }
  bool string(string_t& v) override {
    if (ignored()) return true;
    std::string* into = field_ == fieldTag ? &info.Tag : field_ == fieldName ? &asset().Name
                        : field_ == fieldDigest                              ? &asset().Digest
                                                                             : nullptr;
    if (!into) return false;
    *into = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (++depth_ > nestingRoom) return false;
    if (ignored()) return skip();
    if (place_ == placeStart) return enter(placeRecord);
    if (place_ == placeAssets) return addAsset() && enter(placeAsset);
    return false;
  }
  bool end_object() override {
    --depth_;
    if (skipping()) return unskip();
    return place_ == placeRecord ? finish() : enter(placeAssets);
  }
  bool start_array(std::size_t) override {
    if (++depth_ > nestingRoom) return false;
    if (ignored()) return skip();
    if (place_ != placeRecord || field_ != fieldAssets) return false;
    info.Assets.clear();
    return enter(placeAssets);
  }
  bool end_array() override {
    --depth_;
    if (skipping()) return unskip();
    return enter(placeRecord);
  }
  bool key(string_t& name) override {
    if (skipping()) return true;
    field_ = place_ == placeRecord ? (name == "tag_name"                 ? fieldTag
                                      : equalsFolded(name, "draft")      ? fieldDraft
                                      : equalsFolded(name, "prerelease") ? fieldPrerelease
                                      : equalsFolded(name, "assets")     ? fieldAssets
                                                                         : fieldNone)
                                   : (equalsFolded(name, "name")     ? fieldName
                                      : equalsFolded(name, "digest") ? fieldDigest
                                      : equalsFolded(name, "size")   ? fieldSize
                                      : equalsFolded(name, "id")     ? fieldId
                                                                     : fieldNone);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Where the next value lands: the record itself, a member of it, an
  // element of the assets list, or a member of one asset.
  enum class place { placeStart, placeRecord, placeAssets, placeAsset, placeDone };
  using enum place;
  enum class field { fieldNone, fieldTag, fieldDraft, fieldPrerelease, fieldAssets, fieldName, fieldDigest, fieldSize, fieldId };
  using enum field;

  bool skipping() const { return skipDepth_ > 0; }
  // A value that fills nothing: anything under a key no field has.
  bool ignored() const {
    return skipping() || ((place_ == placeRecord || place_ == placeAsset) && field_ == fieldNone);
  }
  bool skip() {
    ++skipDepth_;
    return true;
  }
  bool unskip() {
    --skipDepth_;
    return true;
  }
  bool enter(place p) {
    place_ = p;
    // Inside the assets list the elements have no key; the list itself is
    // the member being read.
    field_ = p == placeAssets ? fieldAssets : fieldNone;
    return true;
  }
  bool finish() {
    place_ = placeDone;
    return true;
  }
  releaseAsset& asset() { return info.Assets.back(); }
  bool addAsset() {
    if (info.Assets.size() == assetRoom) return false;
    info.Assets.emplace_back();
    return true;
  }
  bool number(int64_t v) {
    if (ignored()) return true;
    if (field_ != fieldSize && field_ != fieldId) return false;
    (field_ == fieldSize ? asset().Size : asset().ID) = v;
    return true;
  }

  place place_ = placeStart;
  field field_ = fieldNone;
  int depth_ = 0;      // objects and arrays open
  int skipDepth_ = 0;  // of them, those inside an ignored value
};

// The body as the parser's input: at most `room` bytes, taken as they
// arrive, so that decoding ends with the value and never waits for the rest
// of the transfer. A failed read ends the input as its end does.
class bodyInput final : public std::streambuf {
 public:
  bodyInput(bodyStream& source, size_t room) : source_(source), room_(room) {}

 private:
  int_type underflow() override {
    if (room_ == 0) return traits_type::eof();
    result<size_t> n = source_.read(chunk_.data(), std::min(room_, chunk_.size()));
    if (!n || *n == 0) {
      room_ = 0;
      return traits_type::eof();
    }
    room_ -= *n;
    setg(chunk_.data(), chunk_.data(), chunk_.data() + *n);
    return traits_type::to_int_type(chunk_[0]);
  }

  bodyStream& source_;
  size_t room_;
  std::array<char, 16 << 10> chunk_;
};

// One value; whatever follows it is not read.
template <class Input>
result<releaseInfo> decodeFrom(Input&& input) {
  releaseReader reader;
  if (!nlohmann::json::sax_parse(std::forward<Input>(input), &reader, nlohmann::json::input_format_t::json, false) ||
      !reader.complete())
    return fail(errUnreadable);
  return std::move(reader.info);
}

}  // namespace

result<releaseInfo> decodeRelease(std::string_view text) { return decodeFrom(text); }

result<releaseInfo> readRelease(bodyStream& source) {
  bodyInput buffer(source, recordRoom);
  std::istream in(&buffer);
  return decodeFrom(in);
}

}  // namespace quillmere
