// The option registry and the configuration reader: keys, conversions,
// repeated registration, the usage listing, the line loop and its errors, the
// compressed files, and the front end's option records with their defaults.
#include "speech/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "speech/feature_options.h"
#include "speech/speech_test_util.h"

namespace vela::speech {
namespace {

using test::ErrorOf;
using test::IsToolkitError;
using test::Deflate;
using test::SinkCapture;

// Starts with a blank because the tests glue it straight onto "line N". The same text ends the
// report of the string reader and of the stream reader, so one constant serves both; only what
// stands before the line number differs between them.
const char kNotAConfigLine[] =
    " does not look like a line from a Kaldi command-line program's config file: should be of the form --x=y.  "
    "Note: config files intended to be sourced by shell scripts lack the '--'.";

// A registry over one variable of each type.
struct Registry {
  // The body runs after all member initialisers, so the variables already hold their defaults when
  // registration writes them into the help text, which is where "default = 10" comes from. The
  // registry keeps the addresses of these members; as ParseOptions cannot be copied, neither can
  // this struct, and the addresses stay right for its whole life.
  Registry() {
    // Registered in capitals with an underscore on purpose: the option's key becomes
    // "frame-shift", while its doc and the usage listing go on showing "FRAME_SHIFT".
    options.RegisterOption("FRAME_SHIFT", &frame_shift, "Frame shift");
    options.RegisterOption("count", &count, "Count");
    options.RegisterOption("rate", &rate, "Rate");
    options.RegisterOption("gain", &gain, "Gain");
    options.RegisterOption("flag", &flag, "Flag");
    options.RegisterOption("x", &x, "Text");
    options.RegisterOption("Waveform2Filterbank::num-mel-bins", &bins, "Bins");
  }
  int32_t frame_shift = 10;
  uint32_t count = 7;
  float rate = 8000.0f;
  double gain = 0.5;
  bool flag = false;
  std::string x = "unset";
  int32_t bins = 23;
  // Declared last, so it is built after the variables it points at and destroyed before them.
  ParseOptions options{"test usage"};
};

TEST(ParseOptionsTest, KeysAreNormalisedAtRegistrationAndOnEveryLine) {
  struct Case {
    const char* line;
    int32_t frame_shift;
    int32_t bins;
  } cases[] = {
      {"--frame-shift=11", 11, 23},
      {"--FRAME_SHIFT=12", 12, 23},
      {" \t--Frame_Shift=13  ", 13, 23},
      {"--frame-shift=14 # default", 14, 23},
      {"--waveform2filterbank::num_mel_bins=40", 10, 40},
      {"--Waveform2Filterbank::NUM_MEL_BINS=41", 10, 41},
      // The key keeps its blank and matches nothing.
      {"--frame-shift = 15", 10, 23},
  };
  // Each line gets a fresh registry, so a variable the line should not touch must still show its
  // default, 10 or 23. In "--frame-shift = 15" the text before '=' is "frame-shift " with its
  // blank, which equals no key, so the 15 is dropped without an error or a log line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Registry r;
    SinkCapture capture;
    r.options.ReadConfigString(c.line);
    EXPECT_EQ(r.frame_shift, c.frame_shift);
    EXPECT_EQ(r.bins, c.bins);
    EXPECT_TRUE(capture.lines.empty());
  }
  Registry r;
  // The doc keeps the name as registered.
  ASSERT_TRUE(r.options.docs().count("frame-shift"));
  EXPECT_EQ(r.options.docs().at("frame-shift").name, "FRAME_SHIFT");
  EXPECT_TRUE(r.options.docs().count("waveform2filterbank::num-mel-bins"));
  // The name as registered is what gets padded, not the key: "FRAME_SHIFT" has 11 characters, so
  // 14 blanks fill it up to 25 before " : ".
  EXPECT_NE(r.options.UsageText(false).find("  --FRAME_SHIFT               : Frame shift (int, default = 10)\n"),
            std::string::npos);
  // A failed ToolkitAssert shows up as this header's path alone, without a function name or
  // message, unlike the Errors checked elsewhere with IsToolkitError.
  EXPECT_EQ(ErrorOf([&] { r.options.RegisterOption("", &r.frame_shift, ""); }), "error: speech/toolkit_log.h");
  // The cast picks the int32_t overload; a bare nullptr would fit all the pointer overloads
  // equally and not compile.
  EXPECT_EQ(ErrorOf([&] { r.options.RegisterOption("null", static_cast<int32_t*>(nullptr), ""); }),
            "error: speech/toolkit_log.h");
}

// One double column can hold the expected result of every type, since int32_t, uint32_t and float
// values all convert to double exactly. That is also why the "1e-3x" row expects 0.001f: the float
// result widens to a slightly different double than 0.001. "4294967297" is 2^32 + 1, so keeping
// the low 32 bits leaves 1, and "2147483648" sets just the sign bit and comes out as -2147483648.
TEST(ParseOptionsTest, ConversionsFollowTheCLibraryParsers) {
  ParseOptions o("conversions");
  struct Case {
    const char* type;
    const char* text;
    double value;         // when `error` is empty
    const char* error;    // the report's text
  } cases[] = {
      {"int", "0x1F", 31, ""},
      {"int", "0X1f", 31, ""},
      {"int", "017", 15, ""},
      {"int", "12abc", 12, ""},
      {"int", " 7", 7, ""},
      {"int", "-8", -8, ""},
      {"int", "4294967297", 1, ""},
      {"int", "2147483648", -2147483648.0, ""},
      {"int", "abc", 0, "Invalid integer option \"abc\""},
      {"int", "", 0, "Invalid integer option \"\""},
      {"uint", "-1", 4294967295.0, ""},
      {"uint", "0x10", 16, ""},
      {"uint", "4294967297", 1, ""},
      {"uint", "x", 0, "Invalid integer option  \"x\""},
      {"float", "1e-3x", 0.001f, ""},
      {"float", "0x1p-2", 0.25, ""},
      {"float", "-2.5", -2.5, ""},
      {"float", ".", 0, "Invalid floating-point option \".\""},
      {"double", "0.1", 0.1, ""},
      {"double", "1e300", 1e300, ""},
      {"double", ".", 0, "Invalid floating-point option  \".\""},
      {"bool", "TRUE", 1, ""},
      {"bool", "T", 1, ""},
      {"bool", "1", 1, ""},
      {"bool", "", 1, ""},
      {"bool", "False", 0, ""},
      {"bool", "f", 0, ""},
      {"bool", "0", 0, ""},
      {"bool", "No", 0, "Invalid format for boolean argument [expected true or false]: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " \"" + c.text + "\"");
    const std::string type = c.type;
    double got = 0;
    SinkCapture capture;
    // Conversions are called directly, with no key involved, so the report can name only the text
    // that failed. Just one branch runs per row; when it throws, `got` stays 0 and is not looked
    // at.
    const std::string error = ErrorOf([&] {
      if (type == "int") got = o.ToInt(c.text);
      if (type == "uint") got = o.ToUInt(c.text);
      if (type == "float") got = o.ToFloat(c.text);
      if (type == "double") got = o.ToDouble(c.text);
      if (type == "bool") got = o.ToBool(c.text);
    });
    if (*c.error) {
      // The report names the conversion method that failed, so the expected function follows from
      // the row's type.
      const std::string function = type == "int" ? "ToInt" : type == "uint" ? "ToUInt" : type == "float" ? "ToFloat"
                                                        : type == "double" ? "ToDouble" : "ToBool";
      EXPECT_TRUE(IsToolkitError(error, function, c.error));
      EXPECT_EQ(error.substr(error.size() - std::string(c.error).size()), c.error);
      // The usage listing, with the command-line echo, comes first.
      ASSERT_EQ(capture.lines.size(), 1u);
      // The listing ends in a newline that the captured report does not carry, hence the last
      // character is cut before comparing.
      EXPECT_EQ(capture.lines[0], o.UsageText(true).substr(0, o.UsageText(true).size() - 1));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(got, c.value);
      EXPECT_TRUE(capture.lines.empty());
    }
  }
}

// The `error` column packs function and text around a '|', and `set` counts only for rows without
// an error. "--flag" and "--flag=" both yield an empty value, so has_equals alone tells the
// accepted form from the rejected one; for the string "--x" the rule is the other way round.
// "--count" has no such rule: its empty value goes on to ToUInt, which finds no digits and fails.
TEST(ParseOptionsTest, SetOptionByTypeAndForm) {
  struct Case {
    const char* arg;
    const char* error;  // function, then text; "" when it sets
    bool set;           // SetOption's result
  } cases[] = {
      {"--flag", "", true},
      {"--flag=", "SetOption|Invalid option --flag=", true},
      {"--flag=t", "", true},
      {"--x=", "", true},
      {"--x=a=b", "", true},
      {"--x", "SetOption|Invalid option --x", true},
      {"--count=3", "", true},
      {"--count", "ToUInt|Invalid integer option  \"\"", true},
      {"--nothing=1", "", false},
      {"--=5", "SplitLongArg|Invalid option (no key): --=5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Registry r;
    SinkCapture capture;
    bool result = false;
    const std::string error = ErrorOf([&] {
      std::string key, value;
      bool has_equals = false;
      // Splits at the first '=', which is how "--x=a=b" gives the key "x" and the value "a=b".
      // SetOption looks its key up in normalised form, so normalising has to come between the
      // split and the set.
      r.options.SplitLongArg(c.arg, &key, &value, &has_equals);
      ParseOptions::NormalizeOptionName(&key);
      result = r.options.SetOption(key, value, has_equals);
    });
    const std::string expected = c.error;
    if (expected.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(result, c.set);
    } else {
      // Cuts at the first '|': "SetOption|Invalid option --x" gives the function "SetOption" and
      // the text "Invalid option --x".
      const size_t bar = expected.find('|');
      EXPECT_TRUE(IsToolkitError(error, expected.substr(0, bar), expected.substr(bar + 1)));
    }
    // An unknown key is reported through the false result alone, with nothing logged. The
    // std::string wrapper makes this compare characters; two bare pointers would compare
    // addresses.
    if (std::string(c.arg) == "--nothing=1") {
      EXPECT_TRUE(capture.lines.empty());
    }
  }
  Registry r;
  // Sets several types in one text, the last line without a newline. "0x10" arrives as 16 because
  // the unsigned conversion accepts hex as well, and "--x=" replaces "unset" with an empty string.
  r.options.ReadConfigString("--flag\n--x=\n--count=0x10\n--rate=16000\n--gain=0.25");
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.x, "");
  EXPECT_EQ(r.count, 16u);
  EXPECT_EQ(r.rate, 16000.0f);
  EXPECT_EQ(r.gain, 0.25);
  r.options.ReadConfigString("--x=a=b");
  EXPECT_EQ(r.x, "a=b");
  // A failed conversion stores nothing.
  SinkCapture listing;
  EXPECT_NE(ErrorOf([&] { r.options.ReadConfigString("--count=zz"); }), "");
  // Still the 16 stored above: the conversion of "zz" throws before anything is written to the
  // variable.
  EXPECT_EQ(r.count, 16u);
  // A single dash is a broken precondition of SplitLongArg and not a user error, so it ends in
  // ToolkitAssert with no message of its own.
  EXPECT_EQ(ErrorOf([&] {
              std::string key, value;
              bool has_equals;
              r.options.SplitLongArg("-x=1", &key, &value, &has_equals);
            }),
            "error: speech/toolkit_log.h");
}

// All variable types share one set of keys. An int registered as "FRAME_SHIFT" therefore clashes
// with the float already held under "frame-shift", although the two belong to different maps.
TEST(ParseOptionsTest, ARepeatedNameKeepsTheFirstRegistration) {
  ParseOptions o("twice");
  float shift = 10.0f;
  int32_t other = 3;
  float third = 1.0f;
  o.RegisterOption("frame-shift", &shift, "Frame shift in milliseconds");
  SinkCapture capture;
  o.RegisterOption("FRAME_SHIFT", &other, "Another");
  o.RegisterOption("frame_shift", &third, "A third");
  ASSERT_EQ(capture.lines.size(), 2u);
  // Skips the 9 characters of "Warning: " so that the rest can be checked like an Error report.
  // The warning quotes the name as the caller spelled it, not the normalised key.
  EXPECT_TRUE(IsToolkitError(capture.lines[0].substr(9), "RegisterCommon",
                             "Registering option twice, ignoring second time: FRAME_SHIFT"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; it
  // leaves out the rest of the line, which varies.
  EXPECT_EQ(capture.lines[0].rfind("Warning: RegisterCommon speech/config.cc ", 0), 0u);
  EXPECT_NE(capture.lines[1].find("ignoring second time: frame_shift"), std::string::npos);
  EXPECT_EQ(o.docs().at("frame-shift").name, "frame-shift");
  EXPECT_EQ(o.docs().at("frame-shift").help, "Frame shift in milliseconds (float, default = 10)");
  // A fraction shows which variable owns the key: the float takes 7.5, and the int and the second
  // float must stay as they were.
  o.ReadConfigString("--frame-shift=7.5");
  EXPECT_EQ(shift, 7.5f);
  EXPECT_EQ(other, 3);
  EXPECT_EQ(third, 1.0f);
  // A standard option's key is taken too.
  int32_t verbose = 5;
  // The constructor has already taken "verbose" for the registry's own variable, so this
  // registration is ignored, and the 2 set below reaches o.verbose() while the local keeps its 5.
  o.RegisterOption("VERBOSE", &verbose, "mine");
  o.ReadConfigString("--verbose=2");
  EXPECT_EQ(verbose, 5);
  EXPECT_EQ(o.verbose(), 2);
}

TEST(ParseOptionsTest, UsageListingLayout) {
  // With no application options the listing goes from the usage text straight to "Standard
  // options:"; the "Options:" heading and its closing blank line are left out altogether.
  ParseOptions standard_only("config parser for frontend pipeline");
  const std::string standard =
      "Standard options:\n"
      "  --config                    : Configuration file with options (string, default = \"\")\n"
      "  --help                      : Print out usage message (bool, default = false)\n"
      "  --print-args                : Print the command line arguments (to stderr) (bool, default = true)\n"
      "  --verbose                   : Verbose level (higher->more logging) (int, default = 0)\n"
      "\n";
  EXPECT_EQ(standard_only.UsageText(false), "\nconfig parser for frontend pipeline\n" + standard);
  EXPECT_EQ(standard_only.UsageText(true),
            "\nconfig parser for frontend pipeline\n" + standard + "Command line was: \n");

  ParseOptions o("nnmask cfg reader:");
  // Values chosen to show that defaults are printed with six significant digits: 0.97f appears as
  // 0.97, and 123456789.0 below as 1.23457e+08.
  float preemph = 0.97f, rate = 8000.0f, tiny = 1e-10f;
  double big = 123456789.0;
  uint32_t u = 4294967295u;
  std::string window = "povey";
  int32_t qbit = 0;
  bool b = true;
  // Sorting goes by key, not by the name shown: as "qbit" this option lands between "big" and "u",
  // whereas a capital 'Q' would sort ahead of every lower-case name.
  o.RegisterOption("QBIT", &qbit, "bit number fo qunatize");
  // At 33 characters this name is longer than the 25-wide column; it is printed whole and pushes
  // its " : " to the right.
  o.RegisterOption("Waveform2Filterbank::frame-length", &rate, "Frame length in milliseconds");
  // The edge of the padding: 25 characters fill the column exactly and get no blank, while the 24
  // of the next name get one.
  o.RegisterOption("abcdefghijklmnopqrstuvwxy", &preemph, "25 characters");
  o.RegisterOption("abcdefghijklmnopqrstuvwx", &tiny, "24 characters");
  o.RegisterOption("big", &big, "a double");
  o.RegisterOption("u", &u, "an unsigned");
  o.RegisterOption("window-type", &window, "Type of window");
  o.RegisterOption("b", &b, "a bool");
  EXPECT_EQ(o.UsageText(true),
            "\nnnmask cfg reader:\n"
            "Options:\n"
            "  --abcdefghijklmnopqrstuvwx  : 24 characters (float, default = 1e-10)\n"
            "  --abcdefghijklmnopqrstuvwxy : 25 characters (float, default = 0.97)\n"
            "  --b                         : a bool (bool, default = true)\n"
            "  --big                       : a double (double, default = 1.23457e+08)\n"
            "  --QBIT                      : bit number fo qunatize (int, default = 0)\n"
            "  --u                         : an unsigned (uint, default = 4294967295)\n"
            "  --Waveform2Filterbank::frame-length : Frame length in milliseconds (float, default = 8000)\n"
            "  --window-type               : Type of window (string, default = \"povey\")\n"
            "\n" +
                standard + "Command line was: \n");
  // The listing is one report through the sink; the streams are left alone.
  SinkCapture capture;
  ::testing::internal::CaptureStderr();
  o.PrintUsageText(true);
  // Nothing may reach stderr directly; the whole listing has to arrive as the single captured
  // report checked below.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0] + "\n", o.UsageText(true));
}

TEST(ConfigReadingTest, LinesCommentsAndErrors) {
  struct Case {
    // A std::string and not a pointer, because one row carries a zero byte in the middle. Its
    // explicit length of 27 (16 characters up to the first newline, the zero byte, then 10 more)
    // keeps "--x=after" in the text, which shows that the reader itself stops at the zero.
    std::string text;
    int32_t frame_shift;
    std::string x;
    bool flag;
    std::string error;  // the end of the report's text, "" for none
  } cases[] = {
      {"--frame-shift=10 # default", 10, "unset", false, ""},
      {"--x=a#b", 10, "a", false, ""},
      {"   --FRAME_SHIFT=12   \n", 12, "unset", false, ""},
      {"--frame-shift = 12", 10, "unset", false, ""},
      {"--frame-shift=3\r\n--x=hello\r\n--flag\r\n", 3, "hello", true, ""},
      {"--frame-shift=4\n--x=last line without newline", 4, "last line without newline", false, ""},
      {"", 10, "unset", false, ""},
      {"# only comments\n   # and blanks\n\n\t\n", 10, "unset", false, ""},
      {std::string("--frame-shift=5\n\0--x=after\n", 27), 5, "unset", false, ""},
      {"--frame-shift=6\n--x=b\n# c\nframe-shift=12\n--flag", 6, "b", false,
       std::string("Reading config : line 4") + kNotAConfigLine},
      {"\n\n\n\n\n\n\n\n\n\n\n--x=b c\nx", 10, "b c", false, std::string("Reading config : line 13") + kNotAConfigLine},
      {"--x=1\n--flag=\n--frame-shift=9", 10, "1", false, "Invalid option --flag="},
      {"--x=1\n--x\n", 10, "1", false, "Invalid option --x"},
      {"--unknown=1\n--unknown\n--also=", 10, "unset", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Registry r;
    SinkCapture capture;
    const std::string error = ErrorOf([&] { r.options.ReadConfigString(c.text); });
    // Checked for failing rows as well, since an error does not undo the options set before it.
    EXPECT_EQ(r.frame_shift, c.frame_shift);
    EXPECT_EQ(r.x, c.x);
    EXPECT_EQ(r.flag, c.flag);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(capture.lines.empty());
    } else {
      // Must stop the test when the report is too short: the subtraction below is unsigned and
      // would wrap to a huge start position.
      ASSERT_GE(error.size(), c.error.size());
      EXPECT_EQ(error.substr(error.size() - c.error.size()), c.error);
    }
  }
  Registry r;
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { r.options.ReadConfigString("--x=1\nnope"); }), "ReadConfigString",
                             std::string("Reading config : line 2") + kNotAConfigLine));
  // "--" alone has no key.
  EXPECT_EQ(ErrorOf([&] { r.options.ReadConfigString("--"); }), "error: speech/toolkit_log.h");
  // The stream form names itself, without the "Reading config " head.
  std::istringstream stream("--x=2\n\nbad line\n");
  const std::string error = ErrorOf([&] { r.options.ReadConfigFile(stream); });
  EXPECT_TRUE(IsToolkitError(error, "ReadConfigFile", std::string(" : line 3") + kNotAConfigLine)) << error;
  EXPECT_EQ(error.find("Reading config"), std::string::npos);
  EXPECT_EQ(r.x, "2");
  std::istringstream ended("");
  // Reading from the empty stream sets its end and fail bits, so it is no longer good. Without
  // this call the stream would still be good and would pass as an empty configuration.
  ended.get();
  EXPECT_TRUE(IsToolkitError(ErrorOf([&] { r.options.ReadConfigFile(ended); }), "ReadConfigFile",
                             "Input config stream is broken"));

  EXPECT_TRUE(HasPrefix("online-cmvn-splice", "online-cmvn"));
  // A prefix longer than the text must give false, even though the text matches as far as it goes;
  // an empty prefix matches anything.
  EXPECT_FALSE(HasPrefix("online", "online-cmvn"));
  EXPECT_TRUE(HasPrefix("x", ""));
  // One of each character that is trimmed. With nothing else in the text, trimming from both ends
  // has to meet and leave an empty string.
  std::string blanks = " \t\n\r\f\v";
  TrimWhitespace(&blanks);
  EXPECT_EQ(blanks, "");
}

// Files in a folder of the test's own, removed with it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/speech_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Files go first, because rmdir removes only an empty folder. A test that creates a file here
    // without Write would leave both behind.
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned. Binary mode keeps "\r\n" and the compressed bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ConfigFileTest, PlainZlibAndGzipFilesOfOneTextSetTheSameOptions) {
  // Mixes a comment, a "\r\n" ending and a trailing note, so each file form has to end up in the
  // same line handling. Deflate's second argument follows zlib's window-bits convention: 15 gives
  // a zlib stream and 31 (15 + 16) a gzip one. In the row with trailing bytes, the shift would
  // come out as 99 if reading went on past the end of the stream.
  const std::string text = "# fe.cfg\r\n--frame-shift=12\n--x=from file # note\n--flag=true\n--rate=16000\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool compressed;
  } cases[] = {
      {"plain.cfg", text, false},
      {"zlib.cfg", Deflate(text, 15), true},
      {"gzip.cfg", Deflate(text, 31), true},
      // Bytes after the stream's end are not read.
      {"trailing.cfg", Deflate(text, 31) + "--frame-shift=99\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    SinkCapture capture;
    const std::string path = Write(c.name, c.bytes);
    r.options.ReadConfigFile(path, c.compressed);
    EXPECT_EQ(r.frame_shift, 12);
    EXPECT_EQ(r.x, "from file");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.rate, 16000.0f);
    // Only the plain form notes its reading.
    EXPECT_EQ(capture.lines, c.compressed ? std::vector<std::string>{}
                                          : std::vector<std::string>{"Reading config file: " + path});
  }
}

// A compressed file must decode completely before any option is set, so the half-length stream
// leaves the shift at 10. There is no fallback to plain text for "raw.cfg". A zero-byte file
// counts as an opening failure, and a valid stream of empty text as invalid content, although the
// string reader accepts an empty text.
TEST_F(ConfigFileTest, FilesThatCannotBeReadAreErrors) {
  const std::string text = "--frame-shift=12\n";
  const std::string zlib = Deflate(text, 15);
  struct Case {
    const char* name;
    std::string bytes;  // not written when null-named
    bool write;
    bool compressed;
    const char* function;
    const char* message;  // the path follows
  } cases[] = {
      {"missing.cfg", "", false, false, "ReadConfigFile", "Input config stream is broken"},
      {"missing.gz", "", false, true, "ReadZipConfigFile", "error opening "},
      {"empty.gz", "", true, true, "ReadZipConfigFile", "error opening "},
      {"corrupt.gz", "\x1f\x8b\x08" "\x01 not deflate at all", true, true, "ReadZipConfigFile", "error content invalid "},
      {"cut.zlib", zlib.substr(0, zlib.size() / 2), true, true, "ReadZipConfigFile", "error content invalid "},
      {"raw.cfg", text, true, true, "ReadZipConfigFile", "error content invalid "},
      {"nothing.zlib", Deflate("", 15), true, true, "ReadZipConfigFile", "error content invalid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    SinkCapture capture;
    // For rows that are not written, the path still lies in this test's own fresh folder, so the
    // file is sure to be absent.
    const std::string path = c.write ? Write(c.name, c.bytes) : dir_ + "/" + c.name;
    const std::string error = ErrorOf([&] { r.options.ReadConfigFile(path, c.compressed); });
    const std::string message = c.message;
    // The plain reader's message comes without a path, while the zip reader's messages end with
    // it, so the path is added only for those.
    EXPECT_TRUE(IsToolkitError(error, c.function, message == "Input config stream is broken" ? message : message + path));
    EXPECT_EQ(r.frame_shift, 10);
    // The plain form logs its note before finding that the file cannot be read, so the line is
    // there even for the missing file.
    EXPECT_EQ(capture.lines, c.compressed ? std::vector<std::string>{}
                                          : std::vector<std::string>{"Reading config file: " + path});
  }
}

// Records every registration in order: name, type and default.
class RecordingRegistry : public OptionRegistry {
 public:
  // Reads the variable during the call, so what gets recorded is its value at registration. Names
  // are kept as passed, with no normalising and no check for repeats, which ParseOptions would do.
  void RegisterOption(const std::string& n, bool* v, const std::string&) override {
    Add(n, "bool", *v ? "true" : "false");
  }
  void RegisterOption(const std::string& n, int32_t* v, const std::string&) override {
    Add(n, "int", std::to_string(*v));
  }
  void RegisterOption(const std::string& n, uint32_t* v, const std::string&) override {
    Add(n, "uint", std::to_string(*v));
  }
  void RegisterOption(const std::string& n, float* v, const std::string&) override {
    // A stream prints the short form that the expected list uses, "0.97" and "25"; std::to_string
    // would give "0.970000" and "25.000000".
    std::ostringstream os;
    os << *v;
    Add(n, "float", os.str());
  }
  void RegisterOption(const std::string& n, double* v, const std::string&) override {
    Add(n, "double", std::to_string(*v));
  }
  void RegisterOption(const std::string& n, std::string* v, const std::string&) override {
    Add(n, "string", "\"" + *v + "\"");
  }
  std::vector<std::string> seen;

 private:
  void Add(const std::string& n, const char* type, const std::string& value) {
    seen.push_back(n + " " + type + " " + value);
  }
};

TEST(FeatureOptionsTest, RecordsRegisterTheirKeysInOrderWithTheirDefaults) {
  RecordingRegistry r;
  FrontEndOptions all;
  DeltaOptions delta_delta;
  all.Register(&r);
  // The same record type as the one behind "Delta", told apart purely by the prefix given here; it
  // is registered after the others and so forms the last row.
  delta_delta.Register(&r, "DeltaDelta");
  const FilterbankOptions& fbank = all.fbank;
  const std::vector<std::string> expected = {
      "Waveform2Filterbank::sample-frequency float 8000",
      "Waveform2Filterbank::frame-length float 25",
      "Waveform2Filterbank::frame-shift float 10",
      "Waveform2Filterbank::preemphasis-coefficient float 0.97",
      "Waveform2Filterbank::remove-dc-offset bool true",
      "Waveform2Filterbank::dither float 1",
      "Waveform2Filterbank::deterministic-dither bool true",
      "Waveform2Filterbank::window-type string \"povey\"",
      "Waveform2Filterbank::round-to-power-of-two bool true",
      "Waveform2Filterbank::snip-edges bool true",
      "Waveform2Filterbank::num-mel-bins int 23",
      "Waveform2Filterbank::low-freq float 20",
      "Waveform2Filterbank::high-freq float 0",
      "Waveform2Filterbank::vtln-low float 100",
      "Waveform2Filterbank::vtln-high float -500",
      "Waveform2Filterbank::debug-mel bool false",
      "Waveform2Filterbank::energy-floor float 0",
      "Waveform2Filterbank::raw-energy bool true",
      "Waveform2Filterbank::htk-compat bool false",
      "Filterbank2Mfcc::num-ceps int 13",
      "Filterbank2Mfcc::cepstral-lifter float 22",
      "Waveform2Pitch::sample-frequency float 16000",
      "Waveform2Pitch::frame-length float 25",
      "Waveform2Pitch::frame-shift float 10",
      "Waveform2Pitch::preemphasis-coefficient float 0",
      "Waveform2Pitch::min-f0 float 50",
      "Waveform2Pitch::max-f0 float 400",
      "Waveform2Pitch::soft-min-f0 float 10",
      "Waveform2Pitch::penalty-factor float 0.1",
      "Waveform2Pitch::lowpass-cutoff float 1000",
      "Waveform2Pitch::resample-frequency float 4000",
      "Waveform2Pitch::delta-pitch float 0.005",
      "Waveform2Pitch::nccf-ballast float 7000",
      "Waveform2Pitch::nccf-ballast-online bool false",
      "Waveform2Pitch::lowpass-filter-width int 1",
      "Waveform2Pitch::upsample-filter-width int 5",
      "Waveform2Pitch::frames-per-chunk int 0",
      "Waveform2Pitch::simulate-first-pass-online bool false",
      "Waveform2Pitch::recompute-frame int 500",
      "Waveform2Pitch::max-frames-latency int 0",
      "Waveform2Pitch::snip-edges bool true",
      "Waveform2Pitch::pitch-scale float 2",
      "Waveform2Pitch::pov-scale float 2",
      "Waveform2Pitch::pov-offset float 0",
      "Waveform2Pitch::delta-pitch-scale float 10",
      "Waveform2Pitch::delta-pitch-noise-stddev float 0.005",
      "Waveform2Pitch::normalization-left-context int 75",
      "Waveform2Pitch::normalization-right-context int 75",
      "Waveform2Pitch::delta-window int 2",
      "Waveform2Pitch::delay int 0",
      "Waveform2Pitch::add-pov-feature bool true",
      "Waveform2Pitch::add-normalized-log-pitch bool true",
      "Waveform2Pitch::add-delta-pitch bool true",
      "Waveform2Pitch::add-raw-log-pitch bool false",
      "Delta::delta-window int 2",
      "ContextExpansion::minus int 5",
      "ContextExpansion::plus int 5",
      "Decimate::begin-frame int 0",
      "DeltaDelta::delta-window int 2",
  };
  // Compares the whole list, so a new option, a changed default or a different order fails here
  // and has to be matched in the table.
  EXPECT_EQ(r.seen, expected);
  // The records not registered keep their values.
  EXPECT_EQ(fbank.num_ceps, 13);
  EXPECT_EQ(fbank.cepstral_lifter, 22.0f);
  EXPECT_FALSE(fbank.mel_opts.htk_mode);
}

TEST(FeatureOptionsTest, OneConfigurationReachesEachComponentByItsPrefix) {
  ParseOptions o("config parser for frontend pipeline");
  FilterbankOptions fbank;
  PitchOptions pitch;
  PitchPostOptions post;
  DeltaOptions delta, delta_delta;
  fbank.Register(&o, "Waveform2Filterbank");
  pitch.Register(&o, "Waveform2Pitch");
  // Shares its prefix with the pitch options above. That works only while the two records have no
  // option name in common, since ParseOptions would ignore the second registration of a repeated
  // key.
  post.Register(&o, "Waveform2Pitch");
  delta.Register(&o, "Delta");
  delta_delta.Register(&o, "DeltaDelta");
  // The "(" and quotes of the window type's help stay as they are.
  EXPECT_EQ(o.docs().at("waveform2filterbank::window-type").help,
            "Type of window (\"hamming\"|\"hanning\"|\"povey\"|\"rectangular\") (string, default = \"povey\")");
  // Spellings vary on purpose: NUM_MEL_BINS and window_type must reach the same variables as their
  // normalised forms.
  o.ReadConfigString(
      "--Waveform2Pitch::snip-edges=false\n--Waveform2Filterbank::NUM_MEL_BINS=40\n--DeltaDelta::delta-window=3\n"
      "--Filterbank2Mfcc::num-ceps=20\n--waveform2filterbank::window_type=hamming\n--Waveform2Pitch::delay=4\n");
  // Both components have a snip-edges option; the prefix is part of the key, so turning off the
  // pitch one leaves the filterbank's on.
  EXPECT_FALSE(pitch.snip_edges);
  EXPECT_TRUE(fbank.frame_opts.snip_edges);
  EXPECT_EQ(fbank.mel_opts.num_bins, 40);
  // Keys are matched whole: "DeltaDelta::delta-window" must not reach the record registered as
  // "Delta", though its name ends in the same words.
  EXPECT_EQ(delta.delta_window, 2);
  EXPECT_EQ(delta_delta.delta_window, 3);
  EXPECT_EQ(fbank.frame_opts.window_type, "hamming");
  EXPECT_EQ(post.delay, 4);
}

}  // namespace
}  // namespace vela::speech
