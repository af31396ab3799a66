/*
 * Builds the queries of the three bucket listings and reads their XML answers. Each request adds
 * the shared filters through AddFilters() and then its own paging parameters. On the way back,
 * each result's Parse() hands itself to ListingReader, whose Read() fills the common fields,
 * settles whether keys are percent-encoded, and then calls a lambda for the fields of that
 * listing. That order matters, because decoding depends on the encoding type having been read
 * first.
 */
#include "object_storage/model/list_objects.h"

#include "object_storage/model/bucket_xml.h"
#include "object_storage/utils.h"

namespace NimbusCloud::YORB {

namespace {
// Only Requester produces a header; NotSet and BucketOwner both give an empty collection.
HeaderCollection PayerHeader(RequestPayer payer) {
  HeaderCollection headers;
  if (payer == RequestPayer::Requester) headers["x-yorb-request-payer"] = ToLower(ToRequestPayerName(payer));
  return headers;
}

// Tests the flag, not the value, so a filter set to "" is still sent with an empty value.
void SetIf(ParameterCollection& p, bool set, const char* key, const std::string& value) {
  if (set) p[key] = value;
}
}  // namespace

void BucketListingRequest::AddFilters(ParameterCollection& p) const {
  SetIf(p, delimiter_set_, "delimiter", delimiter_);
  // The number is converted even when the flag is off; SetIf then drops the string.
  SetIf(p, max_keys_set_, "max-keys", std::to_string(max_keys_));
  SetIf(p, prefix_set_, "prefix", prefix_);
  SetIf(p, encoding_type_set_, "encoding-type", encoding_type_);
}

HeaderCollection ListObjectsRequest::ExtraHeaders() const { return PayerHeader(payer_); }

ParameterCollection ListObjectsRequest::ExtraParameters() const {
  ParameterCollection p;
  AddFilters(p);
  SetIf(p, marker_set_, "marker", marker_);
  return p;
}

HeaderCollection ListObjectsV2Request::ExtraHeaders() const { return PayerHeader(payer_); }

ParameterCollection ListObjectsV2Request::ExtraParameters() const {
  ParameterCollection p;
  // Sent unconditionally, since it is what selects the token-paged form of the listing.
  p["list-type"] = "2";
  AddFilters(p);
  SetIf(p, start_after_set_, "start-after", start_after_);
  SetIf(p, continuation_token_set_, "continuation-token", continuation_token_);
  // Three outcomes: never set sends nothing, while setFetchOwner(false) sends "false" and
  // setFetchOwner(true) sends "true".
  SetIf(p, fetch_owner_set_, "fetch-owner", fetch_owner_ ? "true" : "false");
  return p;
}

ParameterCollection ListObjectVersionsRequest::ExtraParameters() const {
  ParameterCollection p;
  // An empty-valued key that asks for versions instead of plain objects.
  p["versions"] = "";
  AddFilters(p);
  SetIf(p, key_marker_set_, "key-marker", key_marker_);
  SetIf(p, version_id_marker_set_, "version-id-marker", version_id_marker_);
  return p;
}

// The parts the three listing readers share.
class ListingReader {
 public:
  // Parses `text`; the root when it begins with `expected`. `parsed` is
  // false for text that is no XML or an error document.
  // An "Error" root does not count as read.
  ListingReader(const std::string& text, const char* expected) {
    // The root is tested only after a successful parse, as && stops at the first failure. If
    // either test fails, root_ stays null.
    parsed_ = BucketXml::Parse(doc_, text) && !BucketXml::IsErrorRoot(doc_);
    if (parsed_) root_ = BucketXml::Root(doc_, expected);
  }
  bool parsed() const { return parsed_; }
  // Points into doc_, so it must not be kept beyond the reader's lifetime. It is null for a
  // well-formed answer with another root, which callers must check before using the Read methods.
  const tinyxml2::XMLElement* root() const { return root_; }

  // Reads "EncodingType" and tells whether keys are to be decoded.
  bool ReadEncoding(std::string& encoding) {
    BucketXml::ReadText(root_, "EncodingType", encoding);
    // Key() and DecodeInPlace() depend on this flag; before it is set they return text unchanged.
    url_ = BucketXml::DecodesKeys(encoding);
    return url_;
  }
  std::string Key(const char* text) const { return url_ ? UrlDecode(text) : std::string(text); }
  // For fields stored before the encoding was known, or read with ReadText, which does not decode.
  // Call it once per field: "%2541" becomes "%41", and a second call would make it "A".
  void DecodeInPlace(std::string& v) const {
    if (url_) v = UrlDecode(v);
  }

  void ReadCommonPrefixes(CommonPrefixeList& out) const {
    for (const tinyxml2::XMLElement* e = root_->FirstChildElement("CommonPrefixes"); e;
         e = e->NextSiblingElement("CommonPrefixes"))
      if (const char* p = BucketXml::ChildText(e, "Prefix")) out.push_back(Key(p));
  }

  // Requires a non-null root and a known encoding. An entry without a "Key" is still added, with
  // an empty key, so the list keeps one record per "Contents" element.
  void ReadContents(ObjectSummaryList& out) const {
    for (const tinyxml2::XMLElement* e = root_->FirstChildElement("Contents"); e;
         e = e->NextSiblingElement("Contents")) {
      ListedObject o;
      if (const char* v = BucketXml::ChildText(e, "Key")) o.key_ = Key(v);
      BucketXml::ReadText(e, "LastModified", o.last_modified_);
      if (const char* v = BucketXml::ChildText(e, "ETag")) o.etag_ = TrimQuotes(v);
      BucketXml::ReadInt64(e, "Size", o.size_);
      BucketXml::ReadText(e, "StorageClass", o.storage_class_);
      BucketXml::ReadText(e, "Type", o.type_);
      o.owner_ = BucketXml::ReadOwner(e);
      BucketXml::ReadText(e, "RestoreInfo", o.restore_info_);
      out.push_back(std::move(o));
    }
  }

  // The sibling search goes by name, so "DeleteMarker" elements lying between versions are stepped
  // over. ReadDeleteMarkers() collects those in a second pass, and the relative order of the two
  // kinds is not kept.
  void ReadVersions(ObjectVersionSummaryList& out) const {
    for (const tinyxml2::XMLElement* e = root_->FirstChildElement("Version"); e;
         e = e->NextSiblingElement("Version")) {
      ListedObjectVersion v;
      if (const char* t = BucketXml::ChildText(e, "Key")) v.key_ = Key(t);
      BucketXml::ReadText(e, "VersionId", v.version_id_);
      BucketXml::ReadFlag(e, "IsLatest", v.is_latest_);
      BucketXml::ReadText(e, "LastModified", v.last_modified_);
      if (const char* t = BucketXml::ChildText(e, "ETag")) v.etag_ = TrimQuotes(t);
      BucketXml::ReadInt64(e, "Size", v.size_);
      BucketXml::ReadText(e, "StorageClass", v.storage_class_);
      BucketXml::ReadText(e, "Type", v.type_);
      v.owner_ = BucketXml::ReadOwner(e);
      out.push_back(std::move(v));
    }
  }

  // Fills fewer fields than ReadVersions(), as a delete marker record has no ETag, size, type or
  // storage class.
  void ReadDeleteMarkers(DeleteMarkerSummaryList& out) const {
    for (const tinyxml2::XMLElement* e = root_->FirstChildElement("DeleteMarker"); e;
         e = e->NextSiblingElement("DeleteMarker")) {
      ListedDeleteMarker m;
      if (const char* t = BucketXml::ChildText(e, "Key")) m.key_ = Key(t);
      BucketXml::ReadText(e, "VersionId", m.version_id_);
      BucketXml::ReadFlag(e, "IsLatest", m.is_latest_);
      BucketXml::ReadText(e, "LastModified", m.last_modified_);
      m.owner_ = BucketXml::ReadOwner(e);
      out.push_back(std::move(m));
    }
  }

  // Reads the fields every listing answer has into `r`, then hands the
  // reader and root to `read_rest` for the answer's own fields; the
  // encoding type is known by then, so `read_rest` may decode.
  template <typename ReadRest>
  static void Read(BucketListingResult& r, const std::string& text, const char* expected, ReadRest read_rest) {
    ListingReader x(text, expected);
    if (!x.parsed()) return;
    // Set before the root is checked: a well-formed answer with an unexpected root counts as read,
    // but its fields keep their defaults.
    r.parse_done_ = true;
    const tinyxml2::XMLElement* root = x.root();
    if (!root) return;
    BucketXml::ReadText(root, "Name", r.name_);
    BucketXml::ReadText(root, "Prefix", r.prefix_);
    BucketXml::ReadText(root, "Delimiter", r.delimiter_);
    BucketXml::ReadInt32(root, "MaxKeys", r.max_keys_);
    BucketXml::ReadFlag(root, "IsTruncated", r.truncated_);
    // Must come before the common prefixes, which are decoded while being read, and before the
    // in-place decoding below.
    x.ReadEncoding(r.encoding_type_);
    x.ReadCommonPrefixes(r.common_prefixes_);
    // Delimiter and prefix were read before the encoding was known, so they are decoded here:
    // "a%2Fb" becomes "a/b" when the encoding is url.
    x.DecodeInPlace(r.delimiter_);
    x.DecodeInPlace(r.prefix_);
    // Runs while the reader and its document are still alive, so the root stays valid inside the
    // lambda.
    read_rest(x, root);
  }

  // The lambda belongs to a ListingReader method and so shares its friend access to the result's
  // private fields. Capturing by reference is enough, as Read() calls it before returning.
  static void ReadV1(ListObjectsResult& r, const std::string& text) {
    Read(r, text, "ListBucketResult", [&r](ListingReader& x, const tinyxml2::XMLElement* root) {
      BucketXml::ReadText(root, "Marker", r.marker_);
      BucketXml::ReadText(root, "NextMarker", r.next_marker_);
      x.ReadContents(r.objects_);
      x.DecodeInPlace(r.marker_);
      x.DecodeInPlace(r.next_marker_);
    });
  }

  // Expects the same root name as ReadV1, so the root alone can't tell the two forms apart; the
  // caller's result type decides.
  static void ReadV2(ListObjectsV2Result& r, const std::string& text) {
    Read(r, text, "ListBucketResult", [&r](ListingReader& x, const tinyxml2::XMLElement* root) {
      BucketXml::ReadText(root, "StartAfter", r.start_after_);
      BucketXml::ReadText(root, "ContinuationToken", r.continuation_token_);
      BucketXml::ReadText(root, "NextContinuationToken", r.next_continuation_token_);
      BucketXml::ReadInt32(root, "KeyCount", r.key_count_);
      x.ReadContents(r.objects_);
      // Only the start-after key is decoded. Both continuation tokens stay exactly as received, so
      // they can be sent back unchanged.
      x.DecodeInPlace(r.start_after_);
    });
  }

  static void ReadVersionListing(ListObjectVersionsResult& r, const std::string& text) {
    Read(r, text, "ListVersionsResult", [&r](ListingReader& x, const tinyxml2::XMLElement* root) {
      BucketXml::ReadText(root, "KeyMarker", r.key_marker_);
      BucketXml::ReadText(root, "NextKeyMarker", r.next_key_marker_);
      BucketXml::ReadText(root, "VersionIdMarker", r.version_id_marker_);
      BucketXml::ReadText(root, "NextVersionIdMarker", r.next_version_id_marker_);
      x.ReadVersions(r.versions_);
      x.ReadDeleteMarkers(r.delete_markers_);
      // Key markers are object keys and may be encoded; version id markers are not keys and are
      // left as received.
      x.DecodeInPlace(r.key_marker_);
      x.DecodeInPlace(r.next_key_marker_);
    });
  }

 private:
  // Owns the nodes root_ points to. An XMLDocument can't be copied, so neither can the reader, and
  // root_ can't end up pointing into another reader's document.
  tinyxml2::XMLDocument doc_;
  bool parsed_ = false;
  bool url_ = false;
  const tinyxml2::XMLElement* root_ = nullptr;
};

VELA_YORB_XML_RESULT_READERS(ListObjectsResult)
void ListObjectsResult::Parse(const std::string& text) { ListingReader::ReadV1(*this, text); }

VELA_YORB_XML_RESULT_READERS(ListObjectsV2Result)
void ListObjectsV2Result::Parse(const std::string& text) { ListingReader::ReadV2(*this, text); }

VELA_YORB_XML_RESULT_READERS(ListObjectVersionsResult)
void ListObjectVersionsResult::Parse(const std::string& text) { ListingReader::ReadVersionListing(*this, text); }

}  // namespace NimbusCloud::YORB
