// Tests of the demo's support library: command line, config file, file names and output
// files, checked without running the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "demo_options.h"
#include "output_files.h"
#include "service/base64.h"

namespace {

namespace fs = std::filesystem;

// Gives a test a directory of its own and removes it, with whatever the test left inside, when the
// object goes out of scope. Paths taken from path() are usable only while the object lives, so
// declare it before anything that uses them.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated buffer.
        // The pointer it returns points into `pattern`; assigning it to path_ copies the text
        // before `pattern` is destroyed.
        std::string pattern = (fs::temp_directory_path() / "kelvora-demo-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// read sees the full text. An existing file is truncated, which lets a test reuse one name.
void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PromptSlug, KeepsWordsAndCollapsesEverythingElse)
{
    EXPECT_EQ(promptSlug("a lighthouse at dusk"), "a-lighthouse-at-dusk");
    EXPECT_EQ(promptSlug("  A Lighthouse, at DUSK!!  "), "a-lighthouse-at-dusk");
    // Dots and slashes are collapsed like other punctuation, and a leading run yields no hyphen,
    // so a prompt cannot steer the file name out of the output directory.
    EXPECT_EQ(promptSlug("../../etc/passwd"), "etc-passwd");
    // Being non-ASCII is not enough to be kept: the full-width comma becomes a hyphen while the
    // characters around it stay.
    EXPECT_EQ(promptSlug("一只猫，在月光下"), "一只猫-在月光下");
    EXPECT_EQ(promptSlug("!!!"), "image");
    EXPECT_EQ(promptSlug(""), "image");
    // Bytes that are not valid UTF-8 count as separators; here two of them and the space after
    // them give one hyphen.
    EXPECT_EQ(promptSlug("bad\xff\xfe utf8"), "bad-utf8");
}

TEST(PromptSlug, IsCappedBetweenCharacters)
{
    const std::string slug = promptSlug(std::string(100, 'a'));
    EXPECT_EQ(slug, std::string(60, 'a'));
    // 21 three-byte characters do not fit in 60 bytes; the cut keeps 20 whole ones.
    std::string chinese;
    for (int i = 0; i < 21; ++i) chinese += "猫";
    const std::string capped = promptSlug(chinese);
    EXPECT_EQ(capped.size(), 60u);
    // 21 characters would take 63 bytes. With 60 kept, bytes 57 to 59 must be the whole twentieth
    // character.
    EXPECT_EQ(capped.substr(57), "猫");
}

TEST(ImageFileName, UsesTheFormatsExtension)
{
    EXPECT_EQ(imageFileName("a lighthouse at dusk", 0, "png"), "a-lighthouse-at-dusk-0.png");
    EXPECT_EQ(imageFileName("fox", 2, "jpeg"), "fox-2.jpg");
    EXPECT_EQ(imageFileName("fox", 0, "webp"), "fox-0.webp");
    EXPECT_EQ(imageFileName("fox", 0, "unknown"), "fox-0.bin");
}

TEST(DecodeBase64, DecodesAndRejects)
{
    // Comparing the optional with a plain value also checks that it holds one, since an empty
    // optional equals no string.
    EXPECT_EQ(decodeBase64("aGVsbG8="), "hello");
    EXPECT_EQ(decodeBase64("aGVsbG8"), "hello");
    EXPECT_EQ(decodeBase64("aGVs\nbG8h"), "hello!");
    // Empty text decodes successfully to an empty string, which is different from the empty
    // optional returned for bad input.
    EXPECT_EQ(decodeBase64(""), "");
    EXPECT_FALSE(decodeBase64("aGV*bG8="));
    EXPECT_FALSE(decodeBase64("aGVsbG8=x"));
    // One character carries only 6 bits, too few for a byte.
    EXPECT_FALSE(decodeBase64("a"));
}

TEST(DecodeBase64, InvertsTheEnginesEncodingOfEveryByte)
{
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    // Lengths 254, 255 and 256 leave remainders 2, 0 and 1 when divided by 3, so the round trip
    // covers one, no and two padding characters. The last prefix holds all 256 byte values.
    for (std::size_t length = bytes.size() - 2; length <= bytes.size(); ++length) {
        const std::string prefix = bytes.substr(0, length);
        EXPECT_EQ(decodeBase64(kelvora_vision_util::base64Encode(prefix)), prefix) << length << " bytes";
    }
}

TEST(CommandLine, ReadsPromptAndOptions)
{
    const auto parsed =
        parseCommandLine({"a lighthouse at dusk", "--style", "油画", "--size=1280x720", "--out", "pics/"});
    // Stops the test here on a parse failure, before the optional is dereferenced below.
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->prompt, "a lighthouse at dusk");
    EXPECT_EQ(parsed.options->style, "油画");
    EXPECT_EQ(parsed.options->size, std::make_pair(1280, 720));
    EXPECT_EQ(parsed.options->outDir, "pics/");
    EXPECT_FALSE(parsed.options->configFile);
}

TEST(CommandLine, JoinsUnquotedWordsAndKeepsAnEmptyPrompt)
{
    EXPECT_EQ(parseCommandLine({"a", "red", "fox"}).options->prompt, "a red fox");
    const auto empty = parseCommandLine({""});
    ASSERT_TRUE(empty.options);
    // promptGiven separates an explicit empty prompt from an absent one, which the text alone
    // cannot do.
    EXPECT_TRUE(empty.options->promptGiven);
    EXPECT_EQ(empty.options->prompt, "");
    EXPECT_EQ(parseCommandLine({"--", "--not-an-option"}).options->prompt, "--not-an-option");
}

TEST(CommandLine, NamesWhatIsWrong)
{
    EXPECT_EQ(parseCommandLine({}).error, "no prompt given (see --help)");
    EXPECT_EQ(parseCommandLine({"fox", "--size"}).error, "--size needs a value");
    EXPECT_EQ(parseCommandLine({"fox", "--size", "big"}).error,
              "bad size 'big': expected WIDTHxHEIGHT, such as 1280x720");
    EXPECT_EQ(parseCommandLine({"fox", "--colour", "red"}).error, "unknown option --colour (see --help)");
    // A listing option is accepted without a prompt, unlike the empty command line above.
    EXPECT_TRUE(parseCommandLine({"--list-styles"}).options);
}

TEST(ParseSize, AcceptsOnlyPositiveNumbers)
{
    EXPECT_EQ(parseSize("640X360"), std::make_pair(640, 360));
    EXPECT_FALSE(parseSize("0x512"));
    EXPECT_FALSE(parseSize("-512x512"));
    EXPECT_FALSE(parseSize("512x"));
    EXPECT_FALSE(parseSize("512 x 512"));
    // The width does not fit a 32-bit int, so it must be refused rather than wrapped into some
    // other number.
    EXPECT_FALSE(parseSize("99999999999x1"));
}

TEST(ConfigFile, AcceptsTheThreeStringsAndNeverQuotesTheSecret)
{
    TempDir dir;
    const fs::path good = dir.path() / "good.json";
    writeText(good, R"({"appId":"app","apiKey":"key","secretKey":"hush-hush-1234"})");
    const ConfigFile ok = readConfigFile(good.string());
    EXPECT_EQ(ok.error, "");
    // On success the json field carries the secret through; only the error text must be free of
    // it.
    EXPECT_NE(ok.json.find("hush-hush-1234"), std::string::npos);

    // Each pair is a file's text and the end of the error expected for it. All but the first
    // contain the secret, so the search for "hush" below has something to catch.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {R"({"appId":"app","apiKey":"key"})", "missing \"secretKey\""},
        {R"({"appId":"app","apiKey":7,"secretKey":"hush-hush-1234"})",
         "\"apiKey\" must be a non-empty string"},
        {R"({"appId":"","apiKey":"k","secretKey":"hush-hush-1234"})", "\"appId\" must be a non-empty string"},
        {R"({"appId":"app","apiKey":"key","secretKey":"hush-hush-1234")", "not valid JSON"},
        {R"(["hush-hush-1234"])", "expected a JSON object"},
    };
    for (const auto& [text, problem] : bad) {
        const fs::path file = dir.path() / "bad.json";
        writeText(file, text);
        const ConfigFile result = readConfigFile(file.string());
        EXPECT_EQ(result.error, "invalid config file '" + file.string() + "': " + problem) << text;
        EXPECT_EQ(result.error.find("hush"), std::string::npos);
        EXPECT_EQ(result.json, "");
    }
    const ConfigFile missing = readConfigFile((dir.path() / "nope.json").string());
    EXPECT_EQ(missing.error, "cannot read config file '" + (dir.path() / "nope.json").string() +
                                 "': No such file or directory");
}

TEST(OutputDirectory, IsCreatedOrRefusedWithTheReason)
{
    TempDir dir;
    const fs::path nested = dir.path() / "a" / "b";
    EXPECT_EQ(prepareOutputDirectory(nested.string()), "");
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(fs::is_empty(nested)) << "the write probe must not be left behind";

    const fs::path file = dir.path() / "plain";
    writeText(file, "x");
    EXPECT_EQ(prepareOutputDirectory(file.string()),
              "output path '" + file.string() + "' is not a directory");
    // The parent is a regular file, so creation fails whatever the user's permissions, root
    // included.
    EXPECT_EQ(prepareOutputDirectory((file / "sub").string()),
              "cannot create output directory '" + (file / "sub").string() + "': Not a directory");
}

TEST(WriteFileAtomically, LeavesOnlyTheFinishedFile)
{
    TempDir dir;
    const fs::path target = dir.path() / "fox-0.png";
    // The explicit length keeps the embedded null: 1 + 3 + 1 + 4 = 9 bytes. Without it the string
    // would end after "PNG", and a writer that stops at a null would pass.
    EXPECT_EQ(writeFileAtomically(target.string(), std::string("\x89PNG\0data", 9)), "");
    std::ifstream in(target, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, std::string("\x89PNG\0data", 9));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A missing parent directory is reported, not created.
    EXPECT_NE(writeFileAtomically((dir.path() / "missing" / "x.png").string(), "x"), "");
}

}  // namespace
