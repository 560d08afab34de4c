import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The window's content. Every text, colour and rule comes from the `dashboard` bridge; this file only
// lays them out.
Rectangle {
    id: root
    color: "white"
    // The tool tips of every card share one: its text is drawn as plain text like every other label's.
    Component.onCompleted: ToolTip.toolTip.contentItem.textFormat = Text.PlainText

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header.
        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 14; Layout.bottomMargin: 14
            spacing: 12

            Rectangle {
                objectName: "headerIconTile"
                implicitWidth: 42; implicitHeight: 42
                radius: 11
                color: dashboard.tintTile
                Accessible.ignored: true
                Image {
                    anchors.centerIn: parent
                    source: dashboard.headerIcon
                    width: 21; height: 21
                    sourceSize: Qt.size(42, 42)
                }
            }
            ColumnLayout {
                spacing: 2
                Label {
                    textFormat: Text.PlainText
                    objectName: "titleText"
                    text: dashboard.title
                    font.pixelSize: 22
                    font.bold: true
                    color: dashboard.primary
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "subtitleText"
                    text: dashboard.subtitle
                    font.pixelSize: 15
                    color: dashboard.secondary
                }
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 4 }
            Rectangle {
                objectName: "statusPill"
                implicitWidth: pillRow.implicitWidth + 20
                implicitHeight: pillRow.implicitHeight + 14
                radius: height / 2
                color: dashboard.statusFill
                Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 6
                    Rectangle {
                        objectName: "statusDot"
                        width: 6; height: 6; radius: 3
                        color: dashboard.statusColour
                        anchors.verticalCenter: parent.verticalCenter
                        Accessible.ignored: true
                    }
                    Label {
                        textFormat: Text.PlainText
                        objectName: "statusText"
                        text: dashboard.statusText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: dashboard.statusTextColour
                    }
                }
            }
            Button {
                id: stopButton
                objectName: "stopButton"
                visible: dashboard.stopVisible
                text: dashboard.stopText
                onClicked: dashboard.stopSharing()
                contentItem: Label {
                    textFormat: Text.PlainText
                    text: stopButton.text
                    color: "white"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    implicitWidth: 80; implicitHeight: 28
                    radius: 6
                    color: dashboard.red
                    opacity: stopButton.down ? 0.8 : 1
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: dashboard.border
        }

        // The request that waits: above the scrolling column, so it never scrolls away.
        RequestCard {
            objectName: "requestCard"
            visible: dashboard.requestVisible
            Layout.fillWidth: true
            Layout.maximumWidth: 740
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 20; Layout.rightMargin: 20; Layout.topMargin: 12
        }

        ScrollView {
            id: scroll
            objectName: "cardScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn

            Column {
                id: column
                objectName: "cardColumn"
                width: Math.min(740, scroll.availableWidth - 40)
                x: (scroll.availableWidth - width) / 2
                topPadding: 20
                bottomPadding: 20
                spacing: 14

                Repeater {
                    model: dashboard.cards
                    delegate: Loader {
                        width: column.width
                        sourceComponent: root.cardComponents[modelData]
                        onLoaded: if (item.hasOwnProperty("card")) item.card = modelData
                    }
                }
            }
        }
    }

    readonly property var cardComponents: ({
        "noticeLine": noticeLine,
        "permissionsCard": permissionsCard,
        "sourceCard": sourceCard,
        "activeSharing": activeSharing,
        "registrationCard": registrationCard,
        "workspaceCard": workspaceCard,
        "settingsCard": settingsCard
    })

    Component {
        id: noticeLine
        Label {
            textFormat: Text.PlainText
            objectName: "noticeLine"
            text: dashboard.notice
            wrapMode: Text.Wrap
            font.pixelSize: 15
            color: dashboard.secondary
        }
    }

    // A card whose content the later cards fill; the frame and the title are the shell's.
    Component {
        id: plainCard
        Card {
            property string card
            objectName: card
            title: dashboard.cardTitle(card)
            icon: dashboard.cardIcon(card)
        }
    }

    // "컴퓨터 권한", while a permission is missing.
    Component {
        id: permissionsCard
        Card {
            property string card
            objectName: "permissionsCard"
            title: dashboard.cardTitle("permissionsCard")
            icon: dashboard.cardIcon("permissionsCard")
            PermissionRows {}
        }
    }

    Component {
        id: settingsCard
        SettingsCard {}
    }

    Component {
        id: workspaceCard
        WorkspaceCard {}
    }

    // Active sharing: the screen-sharing card while a viewer is served.
    Component {
        id: activeSharing
        Column {
            objectName: "activeSharing"
            spacing: 14
            SharingCard { width: parent.width }
            BrowserGuestCard { width: parent.width }
        }
    }

    Component { id: sourceCard; SourceCard {} }
    Component { id: registrationCard; RegistrationCard {} }

    // The open prompt, over everything.
    Rectangle {
        objectName: "promptScrim"
        anchors.fill: parent
        visible: dashboard.promptVisible
        color: "#59000000"
        MouseArea { anchors.fill: parent }

        Rectangle {
            objectName: "prompt"
            anchors.centerIn: parent
            width: Math.min(380, parent.width - 40)
            height: promptColumn.implicitHeight + 40
            radius: 13
            color: "white"
            border.color: dashboard.border

            ColumnLayout {
                id: promptColumn
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 20 }
                spacing: 12
                Label {
                    textFormat: Text.PlainText
                    objectName: "promptTitle"
                    Layout.fillWidth: true
                    text: dashboard.promptTitle
                    wrapMode: Text.Wrap
                    font.pixelSize: 17
                    font.bold: true
                    color: dashboard.primary
                }
                Label {
                    textFormat: Text.PlainText
                    objectName: "promptMessage"
                    Layout.fillWidth: true
                    text: dashboard.promptMessage
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: dashboard.secondary
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 8
                    PlainButton {
                        objectName: "promptCancel"
                        text: dashboard.promptCancelText
                        onClicked: dashboard.dismissPrompt()
                    }
                    Button {
                        id: confirm
                        objectName: "promptConfirm"
                        text: dashboard.promptConfirmText
                        onClicked: dashboard.confirmPrompt()
                        contentItem: Label {
                            textFormat: Text.PlainText
                            text: confirm.text
                            color: "white"
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            implicitWidth: 80; implicitHeight: 30
                            radius: 6
                            color: dashboard.promptDestructive ? dashboard.red : dashboard.tint
                        }
                    }
                }
            }
        }
    }

    // The relay settings sheet's place; its form comes with the settings card.
    Rectangle {
        objectName: "relaySheet"
        anchors.fill: parent
        visible: dashboard.relaySettingsVisible
        color: "#59000000"
        MouseArea { anchors.fill: parent; onClicked: dashboard.closeRelaySettings() }
        RelaySettingsSheet { anchors.centerIn: parent }
    }
}
