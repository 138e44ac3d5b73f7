<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="xx">
<context>
    <name>quendal-core</name>
    <message>
        <source>Loading banlist…</source>
        <translation>Base banlist</translation>
    </message>
    <message>
        <source>Done loading</source>
        <translation>Base done</translation>
    </message>
</context>
</TS>
