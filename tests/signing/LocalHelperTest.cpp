#include "Failures.h"
#include "FakeJava.h"
#include "InChild.h"
#include "Waiting.h"

#include "platform/OwnPath.h"
#include "platform/Process.h"
#include "platform/TempFolder.h"
#include "signing/LocalHelper.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;
using Testing::errorOf;
using Testing::outcomeOf;
using Testing::waitUntil;

namespace {

// Every test points TMPDIR at a folder of its own (with a space in its name, so that paths with
// spaces are exercised) and checks that nothing is left in it afterwards.
class LocalHelperRun : public testing::Test {
protected:
    void SetUp() override {
        Poco::File(tempDir()).createDirectories();
        tmpdir.emplace("TMPDIR", tempDir());
    }
    void TearDown() override {
        EXPECT_TRUE(Testing::entriesOf(tempDir()).empty()) << "temporary files left";
        tmpdir.reset();
    }

    std::string tempDir() const { return temp.file("temp dir"); }

    Testing::TestFolder temp;
    FakeJava::Installation java;
    LocalHelper helper;
    std::optional<Testing::ScopedVariable> tmpdir;
};

struct VersionCase {
    const char* title;
    std::string banner;
    int status;
    std::string expected;  // "64", "32" or the error code
};

class JavaCheck : public LocalHelperRun, public testing::WithParamInterface<VersionCase> {};

TEST_P(JavaCheck, AcceptsOrRefusesTheBanner) {
    java.install(GetParam().banner, GetParam().status, "exit 0");
    EXPECT_EQ(outcomeOf<Poco::Exception>([&] { return helper.checkJavaVersion(1, 8) ? "64" : "32"; }),
              GetParam().expected);
}

const std::string hotspot64 =
    "Java(TM) SE Runtime Environment (build 1.8.0_281-b09)\n"
    "Java HotSpot(TM) 64-Bit Server VM (build 25.281-b09, mixed mode)\n";

INSTANTIATE_TEST_SUITE_P(
    Banners, JavaCheck,
    testing::Values(
        VersionCase{"Oracle7Refused", "java version \"1.7.0_80\"\n" + hotspot64, 0,
                    "JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS"},
        VersionCase{"OpenJdk7Refused", "openjdk version \"1.7.0_80\"\n", 0,
                    "JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS"},
        VersionCase{"Oracle8HotSpot64", "java version \"1.8.0_281\"\n" + hotspot64, 0, "64"},
        VersionCase{"Oracle8Client32", FakeJava::oracle8Client32, 0, "32"},
        VersionCase{"Java11", "java version \"11.0.2\" 2019-01-15 LTS\n" + hotspot64, 0, "64"},
        VersionCase{"Java17", "java version \"17.0.1\" 2021-10-19 LTS\n", 0, "32"},
        VersionCase{"OpenJdk17Debian", FakeJava::openJdk17, 0, "64"},
        VersionCase{"MajorOnly", "java version \"17\" 2021-09-14 LTS\n" + hotspot64, 0, "64"},
        VersionCase{"OpenJdkMajorMinor", "openjdk version \"11.0\"\nOpenJDK 64-Bit Server VM\n", 0, "64"},
        VersionCase{"PickedUpOptionsFirst",
                    "Picked up JAVA_TOOL_OPTIONS: -Dx=1\n" + std::string(FakeJava::openJdk17), 0, "64"},
        VersionCase{"Garbage", "command not found\n", 0, "JAVA_VERSION_PARSING_ERROR"},
        VersionCase{"NoNumber", "java version \"abc\"\n", 0, "JAVA_VERSION_PARSING_ERROR"},
        VersionCase{"Empty", "", 0, "JAVA_VERSION_PARSING_ERROR"},
        VersionCase{"NonZeroExit", FakeJava::openJdk17, 1, "JAVA_VERSION_RETURNED_ERROR"}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.title; });

TEST_F(LocalHelperRun, VersionBannerOnStandardOutputIsNotRead) {
    java.install("", 0, "");
    // Rewrite the version answer to go to standard output.
    Testing::writeFile(java.bin.file("java"),
                       "#!/bin/bash\nprintf 'openjdk version \"17.0.15\"\\n'\nexit 0\n", true);
    EXPECT_EQ(errorOf([&] { helper.checkJavaVersion(1, 8); }), "JAVA_VERSION_PARSING_ERROR");
}

TEST_F(LocalHelperRun, NoJavaOnThePathCannotLaunch) {
    java.removeJava();
    EXPECT_EQ(errorOf([&] { helper.checkJavaVersion(1, 8); }), "Cannot launch process: java");
    EXPECT_EQ(errorOf([&] { helper.sign("Y2VydA==", "xml", "<a/>", ""); }), "Cannot launch process: java");
}

const std::string writesBoth = "printf 'RESULT' > \"$OUT\"; printf 'DATA' > \"$DATA\"";

struct ArgumentCase {
    const char* title;
    const char* banner;
    std::string command;
    std::string certificate;
    std::string signatureType;
    std::string document;
    std::string tag;
    std::vector<std::string> expected;  // from "-jar" on; paths of the folder's files as "@name"
};

// The options before "-jar" of a recorded run; the rest from "-jar" on.
std::pair<std::vector<std::string>, std::vector<std::string>> splitAtJar(
    const std::vector<std::string>& arguments) {
    const auto jar = std::find(arguments.begin(), arguments.end(), "-jar");
    return {{arguments.begin(), jar}, {jar, arguments.end()}};
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class HelperArguments : public LocalHelperRun, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(HelperArguments, FollowTheFixedOrder) {
    const ArgumentCase& test = GetParam();
    java.install(test.banner, 0, writesBoth);
    const HelperOutput output =
        helper.runHelper(test.command, test.certificate, test.signatureType, test.document, test.tag);
    EXPECT_EQ(output.result, "RESULT");
    EXPECT_EQ(output.data, "DATA");

    const auto [options, arguments] = splitAtJar(java.arguments());
    // The heap limit only for a 64-bit virtual machine, whose banner the Java check read.
    EXPECT_EQ(contains(options, "-Xmx8g"), test.banner == FakeJava::openJdk17);
    ASSERT_EQ(arguments.size(), test.expected.size());
    // All files of a run sit in one private folder inside the temporary directory.
    const std::string out = arguments[arguments.size() - 3];
    const std::string folder = out.substr(0, out.rfind('/'));
    EXPECT_EQ(folder.rfind(tempDir() + "/", 0), 0u) << folder;
    EXPECT_EQ(java.recorded("folder-mode"), "700\n");
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string expected = test.expected[i];
        if (expected == "@jar") expected = ownExecutableFolder() + "/resource/hsm-service.jar";
        if (expected[0] == '@') {
            EXPECT_EQ(arguments[i].rfind(folder + "/", 0), 0u) << arguments[i];
        } else {
            EXPECT_EQ(arguments[i], expected) << i;
        }
    }
    // Input files hold exactly the bytes given.
    const std::pair<const char*, const std::string*> inputs[] = {
        {"document", &test.document}, {"certificate", &test.certificate}, {"tag", &test.tag}};
    for (const auto& [name, bytes] : inputs) {
        if (!bytes->empty()) {
            EXPECT_EQ(java.recorded(name), *bytes) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HelperArguments,
    testing::Values(ArgumentCase{"Everything64Bit",
                                 FakeJava::openJdk17,
                                 "sign",
                                 "TUlJQ2VydA==",
                                 "pdf",
                                 std::string("%PDF\0\xff\r\n", 8),
                                 "imza",
                                 {"-jar", "@jar", "-s", "pdf", "-c", "sign", "-i", "@document", "-r",
                                  "@certificate", "-t", "@tag", "-o", "@result", "-m", "@data"}},
                    ArgumentCase{"Everything32Bit",
                                 FakeJava::oracle8Client32,
                                 "sign",
                                 "TUlJQ2VydA==",
                                 "xml",
                                 "<a/>",
                                 "b",
                                 {"-jar", "@jar", "-s", "xml", "-c", "sign", "-i", "@document", "-r",
                                  "@certificate", "-t", "@tag", "-o", "@result", "-m", "@data"}},
                    ArgumentCase{"NothingOptional",
                                 FakeJava::openJdk17,
                                 "validate",
                                 "",
                                 "",
                                 "",
                                 "",
                                 {"-jar", "@jar", "-c", "validate", "-o", "@result", "-m", "@data"}},
                    ArgumentCase{"DocumentOnly",
                                 FakeJava::openJdk17,
                                 "validate",
                                 "",
                                 "",
                                 "<a/>",
                                 "",
                                 {"-jar", "@jar", "-c", "validate", "-i", "@document", "-o", "@result", "-m",
                                  "@data"}},
                    ArgumentCase{"CertificateAndTagWithoutDocument",
                                 FakeJava::openJdk17,
                                 "sign",
                                 "Y2VydA==",
                                 "",
                                 "",
                                 "t",
                                 {"-jar", "@jar", "-c", "sign", "-r", "@certificate", "-t", "@tag", "-o",
                                  "@result", "-m", "@data"}}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return info.param.title; });

TEST_F(LocalHelperRun, WrappersPassTheirCommands) {
    java.install(
        FakeJava::openJdk17, 0,
        "printf 'VARNO-VALIDATION 1\\ninvalid\\tDOCUMENT_CHANGED\\t-\\t-\\t-\\t-\\t-\\t-\\n' > \"$OUT\"");
    const auto findings = helper.validate("<signed/>");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].reason, "DOCUMENT_CHANGED");
    EXPECT_EQ(splitAtJar(java.arguments()).second[3], "validate");

    java.install(FakeJava::openJdk17, 0, writesBoth);
    helper.signCounter("Y2VydA==", "<signed/>");
    const auto counter = splitAtJar(java.arguments()).second;
    EXPECT_EQ(std::vector<std::string>(counter.begin(), counter.begin() + 4),
              (std::vector<std::string>{"-jar", ownExecutableFolder() + "/resource/hsm-service.jar", "-c",
                                        "sign-counter"}));
    EXPECT_EQ(counter[4], "-i");
    EXPECT_EQ(counter[6], "-r");
    EXPECT_EQ(counter[8], "-o");

    helper.sign("Y2VydA==", "xml", "<a/>", "tag");
    EXPECT_EQ(splitAtJar(java.arguments()).second[2], "-s");
    EXPECT_EQ(splitAtJar(java.arguments()).second[5], "sign");
}

struct FailureCase {
    const char* title;
    const char* banner;
    std::string runBody;
    std::string expected;
};

class HelperFailure : public LocalHelperRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(HelperFailure, GivesTheCode) {
    java.install(GetParam().banner, 0, GetParam().runBody);
    EXPECT_EQ(errorOf([&] { helper.sign("Y2VydA==", "xml", "<a/>", "t"); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HelperFailure,
    testing::Values(
        FailureCase{"OutOfMemory64", FakeJava::openJdk17, writesBoth + "; exit 3",
                    "JAVA_OUT_OF_MEMORY_64BIT"},
        FailureCase{"OutOfMemory32", FakeJava::oracle8Client32, "exit 3", "JAVA_OUT_OF_MEMORY_32BIT"},
        FailureCase{"OtherStatusWithText", FakeJava::openJdk17,
                    "printf 'Belge okunamadı: satır 3\\r\\n' >&2; echo ignored; exit 1",
                    "Belge okunamadı: satır 3\r\n"},
        FailureCase{"OtherStatusWithoutText", FakeJava::openJdk17, writesBoth + "; exit 2", ""},
        FailureCase{"KilledBySignal", FakeJava::openJdk17, "printf 'killed' >&2; kill -9 $$", "killed"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.title; });

TEST_F(LocalHelperRun, SuccessWithoutDataFileGivesEmptyData) {
    java.install(FakeJava::openJdk17, 0, "printf 'R' > \"$OUT\"");
    const HelperOutput output = helper.sign("", "xml", "<a/>", "");
    EXPECT_EQ(output.result, "R");
    EXPECT_EQ(output.data, "");
}

TEST_F(LocalHelperRun, DataPathThatIsAFolderGivesEmptyData) {
    java.install(FakeJava::openJdk17, 0, "printf 'R' > \"$OUT\"; mkdir \"$DATA\"; touch \"$DATA/x\"");
    EXPECT_EQ(helper.sign("", "xml", "<a/>", "").data, "");
}

// A file error says why as well as where: "<reason>: <path>".
bool isFileError(const std::string& message, const std::string& reason, const std::string& folder,
                 const std::string& file) {
    const std::string start = reason + ": " + folder + "/varno-imza-";
    const std::string end = "/" + file;
    return message.rfind(start, 0) == 0 && message.size() > start.size() + end.size() &&
           message.compare(message.size() - end.size(), end.size(), end) == 0;
}

TEST_F(LocalHelperRun, SuccessWithoutResultFileFailsWithTheFileError) {
    java.install(FakeJava::openJdk17, 0, "printf 'DATA' > \"$DATA\"");
    EXPECT_THROW(helper.sign("", "xml", "<a/>", ""), Poco::FileNotFoundException);
    const std::string message = errorOf([&] { helper.sign("", "xml", "<a/>", ""); });
    EXPECT_TRUE(isFileError(message, "no such file or directory", tempDir(), "result")) << message;
}

// The document cannot be written whole (here a file size limit stands in for a full disk): the run
// fails with the reason and the path, starts no helper, and leaves nothing behind.
TEST_F(LocalHelperRun, InputThatCannotBeWrittenFailsWithTheReason) {
    java.install(FakeJava::openJdk17, 0, writesBoth);
    const std::string report = temp.file("report");
    const int status = runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{65536, 65536};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 1;
        Testing::writeFile(report, errorOf([&] { helper.sign("", "xml", std::string(1 << 20, 'x'), ""); }));
        return 0;
    });
    ASSERT_EQ(status, 0);
    const std::string message = Testing::readFile(report);
    EXPECT_TRUE(isFileError(message, "file too large", tempDir(), "document")) << message;
    EXPECT_FALSE(java.ran());
}

TEST_F(LocalHelperRun, JavaCheckFailureEndsTheRunBeforeAnyFile) {
    java.install("java version \"1.6.0\"\n", 0, writesBoth);
    EXPECT_EQ(errorOf([&] { helper.sign("Y2VydA==", "xml", "<a/>", "t"); }),
              "JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS");
    EXPECT_FALSE(java.ran());
}

// Megabytes on both pipes at once: a reader that drained one pipe after the other would deadlock.
TEST_F(LocalHelperRun, HelperWritingMuchToBothPipesFinishes) {
    const std::string flood =
        "head -c 6000000 /dev/zero | tr '\\0' o & head -c 6000000 /dev/zero | tr '\\0' e >&2; wait; ";
    java.install(FakeJava::openJdk17, 0, flood + writesBoth);
    EXPECT_EQ(helper.sign("", "xml", "<a/>", "").result, "RESULT");

    java.install(FakeJava::openJdk17, 0, flood + "exit 9");
    EXPECT_EQ(errorOf([&] { helper.sign("", "xml", "<a/>", ""); }), std::string(6000000, 'e'));
}

// The script of a helper that never ends by itself: it notes its own process and a child of its own
// (which holds the output pipes too), then waits.
const std::string endlessHelper =
    "echo $$ > \"$RECORD/helper\"; sleep 300 & echo $! > \"$RECORD/grandchild\"; wait";

std::string contentOf(const std::string& path) {
    try {
        return Testing::readFile(path);
    } catch (const Poco::FileException&) {
        return {};
    }
}

bool runs(const std::string& pidText) {
    const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
    if (pid <= 0) return false;
    // A zombie still answers kill(0); only a live process has a state other than Z.
    const std::string stat = contentOf("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// What a stopping agent does to the runs of its requests: the running helper goes at once, with what
// it started, its folder goes, the run fails with SERVICE_STOPPING, and no new helper starts.
TEST_F(LocalHelperRun, AbandonedChildrenAreKilledAndNoneStartsAfterwards) {
    java.install(FakeJava::openJdk17, 0, endlessHelper);
    auto children = std::make_shared<ChildProcesses>();
    LocalHelper stoppable(children);
    std::string failure;
    std::thread request([&] { failure = errorOf([&] { stoppable.sign("", "xml", "<a/>", ""); }); });
    ASSERT_TRUE(waitUntil([&] { return !contentOf(java.record.file("grandchild")).empty(); },
                          std::chrono::seconds(20)));
    const std::string helperProcess = java.recorded("helper");
    const std::string grandchild = java.recorded("grandchild");
    EXPECT_TRUE(runs(helperProcess));
    children->abandon();
    request.join();
    EXPECT_EQ(failure, "SERVICE_STOPPING");
    EXPECT_TRUE(
        waitUntil([&] { return !runs(helperProcess) && !runs(grandchild); }, std::chrono::seconds(5)));

    Poco::File(java.record.file("arguments")).remove();
    EXPECT_EQ(errorOf([&] { stoppable.sign("", "xml", "<a/>", ""); }), "SERVICE_STOPPING");
    EXPECT_FALSE(java.ran());
}

// An abandon that lands after the helper wrote its result file but before its data file, once the
// helper process itself has ended with 0 (something it started still holds its pipes, so the run is
// not over): the run is given up all the same, never taken for a success with empty data.
TEST_F(LocalHelperRun, AbandonedRunIsGivenUpWhateverTheHelpersExitStatus) {
    java.install(FakeJava::openJdk17, 0,
                 "printf 'RESULT' > \"$OUT\"; sleep 300 & echo $! > \"$RECORD/grandchild\"; "
                 "echo $$ > \"$RECORD/helper\"; exit 0");
    auto children = std::make_shared<ChildProcesses>();
    LocalHelper stoppable(children);
    std::string failure = "not ended";
    std::thread request([&] { failure = errorOf([&] { stoppable.sign("", "xml", "<a/>", ""); }); });
    const bool helperEnded = waitUntil(
        [&] {
            const std::string helperProcess = contentOf(java.record.file("helper"));
            return !helperProcess.empty() && !runs(helperProcess);
        },
        std::chrono::seconds(20));
    children->abandon();
    request.join();
    ASSERT_TRUE(helperEnded) << "the helper never ended on its own";
    EXPECT_EQ(failure, "SERVICE_STOPPING");
    EXPECT_TRUE(waitUntil([&] { return !runs(java.recorded("grandchild")); }, std::chrono::seconds(5)));
}

// However the agent ends (here killed outright), its helper does not run on without it.
TEST_F(LocalHelperRun, HelperEndsWithTheAgent) {
    java.install(FakeJava::openJdk17, 0, "echo $$ > \"$RECORD/helper\"; exec sleep 300");
    const pid_t agent = ::fork();
    if (agent == 0) {
        try {
            helper.sign("", "xml", "<a/>", "");
        } catch (...) {
        }
        ::_exit(0);
    }
    ASSERT_GT(agent, 0);
    const bool started =
        waitUntil([&] { return !contentOf(java.record.file("helper")).empty(); }, std::chrono::seconds(20));
    const std::string helperProcess = started ? java.recorded("helper") : "";
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    ASSERT_TRUE(started);
    EXPECT_TRUE(waitUntil([&] { return !runs(helperProcess); }, std::chrono::seconds(5)));
    // The killed agent could not clean up; a later copy's start-up sweep does that (agent tier).
    for (const auto& name : Testing::entriesOf(tempDir())) {
        EXPECT_EQ(name.rfind("varno-imza-" + std::to_string(agent) + "-", 0), 0u) << name;
    }
    EXPECT_EQ(removeLeftoversOfEndedCopies(), 1);
}

// Whatever the helper leaves in its folder goes with it; a link is removed, never followed.
TEST_F(LocalHelperRun, FilesTheHelperAddsAreRemovedToo) {
    Testing::TestFolder outside;
    Testing::writeFile(outside.file("keep"), "canary");
    java.install(FakeJava::openJdk17, 0,
                 writesBoth +
                     "; F=\"$(dirname \"$OUT\")\"; mkdir -p \"$F/extra/deep\"; touch \"$F/extra/deep/f\"; "
                     "ln -s '" +
                     outside.path + "' \"$F/link\"");
    EXPECT_EQ(helper.sign("", "xml", "<a/>", "").result, "RESULT");
    EXPECT_EQ(Testing::readFile(outside.file("keep")), "canary");
}

// The options before "-jar": the heap limit on 64-bit, no statistics file, the class-data-sharing archive
// for runtimes that can be told to ignore a mismatched one silently (9 on; PDF signing's own archive for
// PDF signing, whatever the type's case, the build's whole one for every other command), the client
// compiler alone below the size from which the optimizing one pays, G1 for PDF signing of small
// documents and otherwise the serial collector with a small young generation.
struct OptionsCase {
    const char* title;
    LocalHelper::JavaRuntime runtime;
    size_t documentSize;
    const char* command;
    const char* signatureType;
    const char* archive;  // nullptr: no archive option
    std::vector<std::string> jitAndGc;
    bool jarInPlace = true;  // false: a copy of the jar, which the archive does not serve
};

class VirtualMachineOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(VirtualMachineOptions, FollowRuntimeCommandAndSize) {
    const OptionsCase& test = GetParam();
    std::vector<std::string> expected;
    if (test.runtime.is64Bit) expected.emplace_back("-Xmx8g");
    expected.emplace_back("-XX:-UsePerfData");
    if (test.archive != nullptr) {
        const std::string archive = resourcePath(test.archive);
        // The build makes both archives whenever it has python3 and openssl.
        if (!Poco::File(archive).exists()) GTEST_SKIP() << archive << " was not made by this build";
        expected.insert(expected.end(),
                        {"-XX:SharedArchiveFile=" + archive, "-Xshare:auto", "-Xlog:disable"});
    }
    expected.insert(expected.end(), test.jitAndGc.begin(), test.jitAndGc.end());
    EXPECT_EQ(LocalHelper::virtualMachineOptions(test.runtime, test.documentSize, test.command,
                                                 test.signatureType, test.jarInPlace),
              expected);
}

const std::vector<std::string> smallPdf = {"-XX:TieredStopAtLevel=1", "-XX:+UseG1GC"};
const std::vector<std::string> smallRun = {"-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Xmn64m"};
const std::vector<std::string> largeRun = {"-XX:+UseSerialGC", "-Xmn64m"};

INSTANTIATE_TEST_SUITE_P(
    Runtimes, VirtualMachineOptions,
    testing::Values(
        OptionsCase{"Java8NoArchive", {1, 8, true}, 10 << 10, "sign", "pdf", nullptr, smallPdf},
        OptionsCase{"Java17XmlSmall", {17, 0, true}, 10 << 10, "sign", "xml", "hsm-service.jsa", smallRun},
        OptionsCase{
            "Java17PdfSmall", {17, 0, true}, 10 << 10, "sign", "pdf", "hsm-service-pdf.jsa", smallPdf},
        OptionsCase{
            "PdfTypeInCapitals", {17, 0, true}, 10 << 10, "sign", "PDF", "hsm-service-pdf.jsa", smallPdf},
        OptionsCase{"ValidatePdf", {17, 0, true}, 10 << 10, "validate", "", "hsm-service.jsa", smallRun},
        OptionsCase{"CounterSign", {17, 0, true}, 10 << 10, "sign-counter", "", "hsm-service.jsa", smallRun},
        OptionsCase{"Java11Client32", {11, 0, false}, 0, "sign", "", "hsm-service.jsa", smallRun},
        OptionsCase{"PdfJustBelowG1Limit",
                    {17, 0, true},
                    LocalHelper::smallPdf - 1,
                    "sign",
                    "pdf",
                    "hsm-service-pdf.jsa",
                    smallPdf},
        OptionsCase{"PdfAtG1Limit",
                    {17, 0, true},
                    LocalHelper::smallPdf,
                    "sign",
                    "pdf",
                    "hsm-service-pdf.jsa",
                    smallRun},
        OptionsCase{"JustBelowLarge",
                    {17, 0, true},
                    LocalHelper::largeDocument - 1,
                    "sign",
                    "xml",
                    "hsm-service.jsa",
                    smallRun},
        OptionsCase{"CopiedJarNoArchive", {17, 0, true}, 10 << 10, "sign", "xml", nullptr, smallRun, false},
        OptionsCase{"LargeDocument",
                    {17, 0, true},
                    LocalHelper::largeDocument,
                    "sign",
                    "xml",
                    "hsm-service.jsa",
                    largeRun}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.title; });

// A child given a working folder runs there (the helper's bare file names resolve in it); a folder
// that cannot be entered fails the start like a missing program.
TEST_F(LocalHelperRun, ChildRunsInTheGivenWorkingFolder) {
    const std::string folder = temp.file("iş klasörü");
    Poco::File(folder).createDirectories();
    EXPECT_EQ(runProgram("pwd", {}, true, nullptr, folder).standardOutput,
              std::filesystem::canonical(folder).string() + "\n");
    EXPECT_EQ(errorOf([&] { runProgram("pwd", {}, true, nullptr, temp.file("missing")); }),
              "Cannot launch process: pwd");
}

int versionChecks(const FakeJava::Installation& java) {
    return static_cast<int>(Testing::lines(java.recorded("version-calls")).size());
}

// The check's result is kept while the `java` on the search path is the same file; a changed one
// (other size, other time), a new one earlier on the path or a removed one is checked anew.
TEST_F(LocalHelperRun, JavaCheckIsReusedWhileJavaIsTheSameFile) {
    java.install(FakeJava::openJdk17, 0, writesBoth);
    helper.sign("", "xml", "<a/>", "");
    helper.signCounter("", "<a/>");
    EXPECT_TRUE(helper.checkJavaVersion(1, 8));
    EXPECT_EQ(versionChecks(java), 1);

    // Another runtime installed in the same place: a 32-bit Java 8, so no heap limit any more.
    java.install(FakeJava::oracle8Client32, 0, writesBoth);
    helper.sign("", "xml", "<a/>", "");
    EXPECT_EQ(versionChecks(java), 2);
    EXPECT_FALSE(contains(splitAtJar(java.arguments()).first, "-Xmx8g"));

    // Same size, only the modification time differs.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, java.bin.file("java").c_str(), times, 0), 0);
    helper.sign("", "xml", "<a/>", "");
    EXPECT_EQ(versionChecks(java), 3);
    helper.sign("", "xml", "<a/>", "");
    EXPECT_EQ(versionChecks(java), 3);

    // A new `java` earlier on the search path, one that fails its check: never reused.
    FakeJava::Installation other;
    other.install("java version \"1.6.0\"\n", 0, writesBoth);
    EXPECT_EQ(errorOf([&] { helper.sign("", "xml", "<a/>", ""); }),
              "JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS");
    EXPECT_EQ(errorOf([&] { helper.sign("", "xml", "<a/>", ""); }),
              "JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS");
    EXPECT_EQ(versionChecks(other), 2);
    EXPECT_FALSE(other.ran());

    // No `java` at all.
    Poco::File(other.bin.file("java")).remove();
    other.removeJava();
    EXPECT_EQ(errorOf([&] { helper.sign("", "xml", "<a/>", ""); }), "Cannot launch process: java");
}

}  // namespace
