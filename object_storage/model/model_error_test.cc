#include "object_storage/model/model_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace NimbusCloud::YORB {
namespace {

// From the model error table, verbatim.
const std::pair<int32_t, const char*> kModelTexts[] = {
    {101000, "Argument is invalid, please check."},
    {101001, "The bucket name is invalid. A bucket name must  be comprised of lower-case characters, numbers or dash(-) with 3-63 characters long."},
    {101002, "The object key is invalid. An object name should be between 1-1023 bytes long and cannot begin with '/' or '\\'"},
    {101003, "One bucket not allow exceed ten item of CORSRules."},
    {101004, "CORSRule.AllowedOrigins should not be empty."},
    {101005, "CORSRule.AllowedOrigins allowes at most one asterisk wildcard."},
    {101006, "CORSRule.AllowedMethods should not be empty."},
    {101007, "CORSRule.AllowedMethods only supports GET/PUT/DELETE/POST/HEAD."},
    {101008, "CORSRule.AllowedHeaders allowes at most one asterisk wildcard."},
    {101009, "CORSRule.ExposedHeader dose not allowe asterisk wildcard."},
    {101010, "CORSRule.MaxAgeSeconds should not be less than 0 or greater than 999999999."},
    {101011, "Invalid logging prefix."},
    {101012, "Storage capacity must greater than -1."},
    {101013, "Index document must not be empty."},
    {101014, "Invalid index document, must be end with.html."},
    {101015, "Invalid error document, must be end with .html."},
    {101016, "Request body is null."},
    {101017, "Request body is in fail state. Logical error on i/o operation."},
    {101018, "Request body is in bad state. Read/writing error on i/o operation."},
    {101019, "PartList is empty."},
    {101020, "PartSize should not be less than 100*1024 or greater than 5*1024*1024*1024."},
    {101021, "PartNumber should not be less than 1 or greater than 10000."},
    {101022, "One bucket not allow exceed one thousand item of LifecycleRules."},
    {101023, "LifecycleRule should not be null or empty."},
    {101024, "Only one expiration property should be specified."},
    {101025, "You have a rule for a prefix, and therefore you cannot create the rule for the whole bucket."},
    {101026, "Configure at least one of file and fragment lifecycle."},
    {101027, "The path of file to upload is empty."},
    {101028, "Open upload file failed."},
    {101029, "The part size is less than 100KB."},
    {101030, "The thread num is less than 1."},
    {101031, "Checkpoint directory is not exist."},
    {101032, "Parse resumable upload record failed."},
    {101033, "Upload file has been modified since last upload."},
    {101034, "Upload record is invalid, it has been modified."},
    {101035, "Parse resumable copy record failed."},
    {101036, "Source object has been modified since last copy."},
    {101037, "Copy record is invalid, it has been modified."},
    {101038, "Invalid range of resumable download"},
    {101039, "The path of file download to is empty"},
    {101040, "Source object has been modified since last download."},
    {101041, "Parse resumable download record failed."},
    {101042, "invalid range values in download record record file."},
    {101043, "Range values has been modified since last download."},
    {101044, "Open temp file for download failed"},
    {101045, "The range is invalid. The start should not be less than 0 or less then the end. The end could be -1 to get the rest of the data."},
    {101046, "The status param is invalid, it must be 'enabled' or 'disabled' "},
    {101047, "The channelName param is invalid, it shouldn't contain '/' and length < 1023"},
    {101048, "The dest bucket name is invalid"},
    {101049, "The live channel description is invalied, it should be shorter than 129"},
    {101050, "The channel type is invalid, it shoudld only be HLS"},
    {101051, "The live channel frag duration param is invalid, it should be [1,100]"},
    {101052, "The live channel frag count param is invalid, it should be [1,100]"},
    {101053, "The live channel play list param is invalid, it should end with '.m3u8' & length in [6,128]"},
    {101054, "The snapshot param is invalid, please check."},
    {101055, "The time param is invalid, endTime should bigger than startTime and difference smaller than 24*60*60"},
    {101056, "The Max Key param is invalid, it's default valus is 100, and smaller than 1000"},
    {101057, "The range is invalid. It cannot set lien range and split range at the same time."},
    {101058, "The line range is invalid. The start should not be less than 0 or less then the end. The end could be -1 to get the rest of the data."},
    {101059, "The split range is invalid. The start should not be less than 0 or less then the end. The end could be -1 to get the rest of the data."},
    {101060, "The select object expressiontype must is SQL."},
    {101061, "The select object content checksum failed."},
    {101062, "The request InputFormat/OutputFormat is invalid. It cannot set InputFormat or OutputFormat as nullptr."},
    {101063, "The request InputFormat/OutputFormat is invalid. It cannot set InputFormat and OutputFormat in difficent type."},
    {101064, "The request InputFormat is invalid. It cannot set InputFormat as nullptr."},
    {101065, "Object tags cannot be greater than 10."},
    {101066, "Object Tag key is invalid, it's length should be [1, 128]."},
    {101067, "Object Tag value is invalid, it's length should be less than 256."},
    {101068, "Only support wstring path in windows os."},
    {101069, "The type of filePath and checkpointDir should be the same, either string or wstring."},
};

TEST(ModelErrorTest, EveryTextOfTheTableCharacterForCharacter) {
  ASSERT_EQ(std::size(kModelTexts), 70u);
  for (const auto& [code, text] : kModelTexts) EXPECT_EQ(std::string(GetModelErrorMsg(code)), text) << code;
}

TEST(ModelErrorTest, CodesOutsideTheTable) {
  const std::pair<int32_t, const char*> cases[] = {
      {101070, "Argument is invalid, please check."}, {101500, "Argument is invalid, please check."},
      {101999, "Argument is invalid, please check."}, {100999, "Model error, but undefined."},
      {102000, "Model error, but undefined."},        {0, "Model error, but undefined."},
      {-1, "Model error, but undefined."},            {INT32_MIN, "Model error, but undefined."},
      {INT32_MAX, "Model error, but undefined."},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(GetModelErrorMsg(code), text) << code;
}

TEST(ModelErrorTest, TextsThatAreEasyToMistype) {
  EXPECT_NE(std::string(GetModelErrorMsg(101001)).find("must  be"), std::string::npos);
  EXPECT_EQ(std::string(GetModelErrorMsg(101002)).substr(std::string(GetModelErrorMsg(101002)).size() - 3), "'\\'");
  EXPECT_EQ(std::string(GetModelErrorMsg(101046)).back(), ' ');
  // The same storage on every call: callers may keep the pointer.
  EXPECT_EQ(GetModelErrorMsg(101017), GetModelErrorMsg(101017));
}

}  // namespace
}  // namespace NimbusCloud::YORB
