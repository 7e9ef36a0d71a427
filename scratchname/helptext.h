// Prints a program's built-in XML help text as a plain-text manual on
// standard output: a heading, one upper-case title per section, and the
// section texts indented by tabs and wrapped to a fixed width.
//
// The document has the root element "help" (names compare without regard
// to case). Its child "arguments" holds argument lists (each titled by its
// element name + " ARGUMENTS") of "intro", "argument" and "explanation"
// paragraphs; "outputs" holds "intro" and "output" paragraphs; "example"
// sections are numbered; every other child is a section whose own text is
// one paragraph. Only the text directly inside an element is printed.
#pragma once

#include <libxml/tree.h>

// Parses the help text (length bytes) and prints it. Returns 0, or -1 with a
// message on stderr when the text is null, not well-formed XML or not a help
// document (nothing else is printed then).
int printHelpXml(const unsigned char *text, int length);

// Prints a parsed help document and frees it in every case. Returns 0, or -1
// with a message on stderr when it has no root or the root is not "help".
int printHelpTree(xmlDocPtr doc);

// Prints "\n\n" and the upper-cased name, its first '_' and first '-'
// turned into blanks.
void printSectionTitle(const xmlChar *name);

// Prints the element's own text as tab-indented lines of at most 70
// characters (62 and a second tab for "explanation"), breaking before a
// word that does not fit and cutting words longer than a line.
void printWrappedText(xmlDocPtr doc, xmlNodePtr element);
