/*
 * Checks how help text in XML is turned into the layout printed on the terminal, and how unusable
 * documents are reported. Most tests put a small body inside a help element, pass it through
 * printXml and compare the captured streams and the result with exact text. The expected text is
 * built from a fixed heading, the sections and a fixed tail, so every blank, tab and newline
 * counts. Bad input must give -1 and a message on stderr.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <string>

#include "helptext.h"
#include "scratchname_help.h"

namespace {

// Keeps the streams apart, so a test can show that a message went to stderr and that nothing
// reached stdout.
struct Printed {
  int result;
  std::string out, err;
};

// Both captures start before the call and are collected before returning. GoogleTest allows one
// active capture per stream, so a capture left open would break the next call.
Printed printXml(const std::string &xml) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Printed p;
  // The length is passed separately, without the terminating null.
  p.result = printHelpXml(reinterpret_cast<const unsigned char *>(xml.data()),
                          static_cast<int>(xml.size()));
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

std::string help(const std::string &body) { return "<help>" + body + "</help>"; }

// Has no newline because each section starts with two. Being a plain pointer, it must become a
// std::string before another literal can be added to it.
const char *const kHeading = "\t\t\t\tHelp";
const char *const kTail = "\n\n\n";

} // namespace

TEST(helptext, ScratchnameHelpPrintsTitlesAndWrappedParagraphs) {
  const Printed p = printXml(kScratchnameHelp);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.err, "");
  // The lines keep within 70 characters, or 62 for explanations. "Generates ... path will" is
  // exactly 70 wide; the next line is 69 wide with its final blank, so "to" has to move down. In
  // the --scratch explanation 57 characters are used, and "priority." would make 66.
  EXPECT_EQ(p.out, "\t\t\t\tHelp"
                   "\n\nNAME\n\tscratchname"
                   "\n\nUSAGE\n\tscratchname [options]"
                   "\n\nDESCRIPTION"
                   "\n\tGenerates and creates an empty temporary file. The resulting path will"
                   "\n\tbe printed to stdout. The KQ_TMPDIR environment variable can be used "
                   "\n\tto override the default temporary directory."
                   "\n\nOPTIONAL ARGUMENTS"
                   "\n\t-b, --base [dir]\n\t\tManually specify base temporary directory.\n"
                   "\n\t-s, --suffix [str]\n\t\tOptional file suffix.\n"
                   "\n\t--scratch"
                   "\n\t\tUse /scratch directory if available, but KQ_TMPDIR takes "
                   "\n\t\tpriority.\n"
                   "\n\t-h, --help\n\t\tPrint this help text and exit."
                   "\n\n\n");
}

// Titles: upper case, first '_' and first '-' become blanks, examples are
// numbered, argument lists get " ARGUMENTS", an element without text gets
// only its title, outputs separate intro/output paragraphs by empty lines.
TEST(helptext, SectionTitlesAndParagraphLayout) {
  // In an argument list, every argument after the first paragraph gets an empty line before it,
  // its explanation is indented by two tabs, and other elements by one. Text in a nested element
  // is left out while the text around it is joined, so "x", "nested", "y" prints as "xy".
  const struct {
    const char *name, *body, *expected;
  } cases[] = {
      {"plain section", "<name>prog</name>", "\n\nNAME\n\tprog"},
      {"underscore and dash once each", "<see_also_x-y-z>a</see_also_x-y-z>",
       "\n\nSEE ALSO_X Y-Z\n\ta"},
      {"examples numbered", "<example>one</example><Example>two</Example>",
       "\n\nEXAMPLE 1\n\tone\n\nEXAMPLE 2\n\ttwo"},
      {"empty element: title only", "<bugs></bugs><name/>", "\n\nBUGS\n\nNAME"},
      {"argument lists",
       "<arguments><required_flagged><intro>i</intro><argument>--a</argument>"
       "<explanation>e</explanation><argument>--b</argument><other>o</other></required_flagged>"
       "<optional><argument>--c</argument></optional></arguments>",
       "\n\nREQUIRED FLAGGED ARGUMENTS\n\ti\n\n\t--a\n\t\te\n\n\t--b\n\to"
       "\n\nOPTIONAL ARGUMENTS\n\t--c"},
      {"outputs",
       "<outputs><output>a</output><intro>b</intro><note>c</note><output>d</output>"
       "</outputs>",
       "\n\nOUTPUTS\n\ta\n\n\tb\n\tc\n\n\td"},
      {"own text only, entities and CDATA",
       "<description>x<b>nested</b>y &amp; <![CDATA[<z>]]></description>",
       "\n\nDESCRIPTION\n\txy & <z>"},
      {"text elements and comments skipped", "<text>hidden</text><!-- c --><name>n</name>",
       "\n\nNAME\n\tn"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Printed p = printXml(help(c.body));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out, std::string(kHeading) + c.expected + kTail);
    EXPECT_EQ(p.err, "");
  }
}

TEST(helptext, WrapsAtSeventyAndSixtyTwoCharacters) {
  // One word that fills a line exactly and one that is longer than any line. A word that could fit
  // on a line moves down whole, but the longer one is cut: after "xy " there is room for 67 of its
  // 75 characters, and 8 go to the next line.
  const std::string seventy(70, 'a'), seventyFive(75, 'b');
  const std::string words = "aaaa bbbb/cccc_dddd"; // separators stay at line ends
  const struct {
    const char *name;
    // After 66 letters and a blank, "word" would reach 71, so it moves down and the blank stays
    // behind. In an explanation, 60 letters, a blank and "aaaa" make 65, which is over 62.
    std::string body, expected;
  } cases[] = {
      {"exactly one full line", "<d>" + seventy + "</d>", "\n\nD\n\t" + seventy},
      {"long word cut after 70", "<d>" + seventyFive + "</d>",
       "\n\nD\n\t" + std::string(70, 'b') + "\n\tbbbbb"},
      {"long word fills the rest of a started line", "<d>xy " + seventyFive + "</d>",
       "\n\nD\n\txy " + std::string(67, 'b') + "\n\t" + std::string(8, 'b')},
      {"word that does not fit moves down", "<d>" + std::string(66, 'a') + " " + "word</d>",
       "\n\nD\n\t" + std::string(66, 'a') + " \n\tword"},
      {"blank at a line start dropped", "<d>" + seventy + " next</d>",
       "\n\nD\n\t" + seventy + "\n\tnext"},
      {"leading blank dropped once", "<d>  two</d>", "\n\nD\n\t two"},
      {"slash kept at the line end", "<d>" + std::string(68, 'a') + "/" + "path</d>",
       "\n\nD\n\t" + std::string(68, 'a') + "/\n\tpath"},
      {"newline ends the line", "<d>one\ntwo</d>", "\n\nD\n\tone\n\ttwo"},
      {"explanation is narrower",
       "<arguments><l><argument>a</argument><explanation>" + std::string(60, 'e') + " " + words +
           "</explanation></l></arguments>",
       "\n\nL ARGUMENTS\n\ta\n\t\t" + std::string(60, 'e') + " \n\t\taaaa bbbb/cccc_dddd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Printed p = printXml(help(c.body));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out, kHeading + c.expected + kTail);
  }
}

TEST(helptext, UpperCaseRootIsAccepted) {
  // XML names are case-sensitive, so the root has to be compared without regard to case for this
  // to pass.
  const Printed p = printXml("<HELP><Name>x</Name></HELP>");
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.out, std::string(kHeading) + "\n\nNAME\n\tx" + kTail);
}

// Failures print one message on stderr, nothing on stdout, and give -1.
TEST(helptext, FailuresReportAndReturnMinusOne) {
  const struct {
    const char *name, *xml, *err;
  } cases[] = {
      {"not well-formed", "<help><name>x</help>", "Document not parsed successfully. \n"},
      {"empty text", "", "Document not parsed successfully. \n"},
      {"wrong root", "<manual><name>x</name></manual>",
       "Document id of the wrong type!  The root node is not help.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Printed p = printXml(c.xml);
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, c.err);
  }

  testing::internal::CaptureStderr();
  // Called directly because printXml passes the data of a std::string, which is never null. Null
  // has its own message, unlike the empty text above, which fails as a document.
  EXPECT_EQ(printHelpXml(nullptr, 10), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No xml string passed.\n");

  // A truncated length is a truncated document.
  const std::string xml = help("<name>x</name>");
  testing::internal::CaptureStderr();
  // The missing three bytes are still in memory behind the given length, so this passes only if
  // the length is obeyed and the closing tag is seen as cut to "</he".
  EXPECT_EQ(printHelpXml(reinterpret_cast<const unsigned char *>(xml.data()),
                         static_cast<int>(xml.size() - 3)),
            -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Document not parsed successfully. \n");

  testing::internal::CaptureStderr();
  // A parsed document has a root element, so the tree is built by hand to reach the case without
  // one.
  EXPECT_EQ(printHelpTree(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"))), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Empty document.\n");
}
