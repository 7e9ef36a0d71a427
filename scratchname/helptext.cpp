#include "helptext.h"

#include <libxml/parser.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "libload.h"

namespace {

bool isNamed(xmlNodePtr node, const char *name) {
  return xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// The element children of a node; "text" elements are skipped like the
// text between elements.
bool isPrintable(xmlNodePtr node) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>("text")) != 0;
}

bool isSeparator(char c) { return c == ' ' || c == '_' || c == '/'; }

// Characters from i up to the next separator or the end.
size_t restOfWord(const std::string &s, size_t i) {
  size_t j = i;
  while (j < s.size() && !isSeparator(s[j]))
    j++;
  return j - i;
}

// The paragraphs of an argument list or of "outputs": an empty line before
// every lead paragraph (intro or the given kind) but the first.
void printParagraphs(xmlDocPtr doc, xmlNodePtr list, const char *lead) {
  bool first = true;
  for (xmlNodePtr p = list->children; p; p = p->next) {
    if (!isPrintable(p))
      continue;
    if (isNamed(p, "intro") || isNamed(p, lead)) {
      if (!first)
        std::fputs("\n", stdout);
      first = false;
    }
    printWrappedText(doc, p);
  }
}

} // namespace

int printHelpXml(const unsigned char *text, int length) {
  if (!text) {
    std::fputs("No xml string passed.\n", stderr);
    return -1;
  }
  KQlibUse xml(KQLIB_XML2);
  if (xml.status() != 0)
    return -1;
  // No network access and no messages of the XML library's own.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDocPtr doc = length > 0 ? xmlReadMemory(reinterpret_cast<const char *>(text), length, nullptr,
                                             nullptr, options)
                             : nullptr;
  if (!doc) {
    std::fputs("Document not parsed successfully. \n", stderr);
    return -1;
  }
  return printHelpTree(doc);
}

int printHelpTree(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    std::fputs("Empty document.\n", stderr);
    xmlFreeDoc(doc);
    return -1;
  }
  if (!isNamed(root, "help")) {
    std::fputs("Document id of the wrong type!  The root node is not help.\n", stderr);
    xmlFreeDoc(doc);
    return -1;
  }
  std::fputs("\t\t\t\tHelp", stdout);
  int example = 0;
  for (xmlNodePtr e = root->children; e; e = e->next) {
    if (!isPrintable(e))
      continue;
    if (isNamed(e, "arguments")) {
      for (xmlNodePtr list = e->children; list; list = list->next) {
        if (!isPrintable(list))
          continue;
        printSectionTitle(list->name);
        std::fputs(" ARGUMENTS", stdout);
        printParagraphs(doc, list, "argument");
      }
      continue;
    }
    printSectionTitle(e->name);
    if (isNamed(e, "example"))
      std::printf(" %d", ++example);
    if (isNamed(e, "outputs"))
      printParagraphs(doc, e, "output");
    else
      printWrappedText(doc, e);
  }
  std::fputs("\n\n\n", stdout);
  std::fflush(stdout);
  xmlFreeDoc(doc);
  return 0;
}

void printSectionTitle(const xmlChar *name) {
  std::string title(reinterpret_cast<const char *>(name));
  for (char &c : title)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char sep : {'_', '-'}) {
    const size_t at = title.find(sep);
    if (at != std::string::npos)
      title[at] = ' ';
  }
  std::printf("\n\n%s", title.c_str());
}

void printWrappedText(xmlDocPtr doc, xmlNodePtr element) {
  xmlChar *raw = xmlNodeListGetString(doc, element->children, 1);
  if (!raw)
    return;
  const std::string s(reinterpret_cast<const char *>(raw));
  KQLIB_DATA(KQLIB_XML2, xmlFree)(raw);

  const bool narrow = isNamed(element, "explanation");
  const size_t width = narrow ? 62 : 70;
  const char *lineStart = narrow ? "\n\t\t" : "\n\t";
  bool inLine = false; // a line has been started and is not full
  size_t used = 0;     // characters on the current line
  size_t cutLeft = 0;  // characters of an over-long word still to place on this line

  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '\n') {
      inLine = false;
      continue;
    }
    if (!inLine) {
      std::fputs(lineStart, stdout);
      inLine = true;
      used = 0;
      if (c == ' ')
        continue;
    }
    if (cutLeft == 0) {
      const size_t word = restOfWord(s, i);
      if (word > width) {
        cutLeft = width - used; // fill this line with the word
      } else if (word > width - used) {
        std::fputs(lineStart, stdout);
        used = 0;
      }
    }
    std::fputc(c, stdout);
    used++;
    if (cutLeft > 0)
      cutLeft--;
    if (used == width) {
      inLine = false;
      cutLeft = 0;
    }
  }
  std::fflush(stdout);
}
