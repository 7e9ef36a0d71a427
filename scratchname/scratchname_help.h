// scratchname's built-in help text, printed by printHelpXml for -h/--help.
#pragma once

// Holds the XML manual as a raw string that starts right at the XML declaration, since XML allows
// nothing before it, not even a newline. It is an array rather than a pointer so that main can
// take its length as sizeof minus 1, leaving out the terminating zero.
static const char kScratchnameHelp[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<help>
  <name>scratchname</name>
  <usage>scratchname [options]</usage>
  <description>Generates and creates an empty temporary file. The resulting path will be printed to stdout. The KQ_TMPDIR environment variable can be used to override the default temporary directory.</description>

  <arguments>
    <optional>
      <argument>-b, --base [dir]</argument>
      <explanation>Manually specify base temporary directory.</explanation>

      <argument>-s, --suffix [str]</argument>
      <explanation>Optional file suffix.</explanation>

      <argument>--scratch</argument>
      <explanation>Use /scratch directory if available, but KQ_TMPDIR takes priority.</explanation>

      <argument>-h, --help</argument>
      <explanation>Print this help text and exit.</explanation>
    </optional>
  </arguments>
</help>
)";
