<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="xx_YY">
<context>
    <name>quendal-core</name>
    <message>
        <source>Loading banlist…</source>
        <translation>Territory banlist</translation>
    </message>
</context>
</TS>
