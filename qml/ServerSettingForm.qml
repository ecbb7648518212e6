import TrustedDevicesModel 1.0
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "controls"

MySettingForm {
    id: root

    // 1 to 65535, otherwise 0 (the model then takes its default).
    function portValue(text) {
        const n = parseInt(text, 10);
        return n >= 1 && n <= 65535 ? n : 0;
    }

    objectName: "serverSettingForm"
    width: 600
    height: 700
    title: qsTr("IDS_TITLE_SERVER_SETTING")
    isOkEnabled: nameField.text.trim() !== ""
    onOkPressed: {
        server.keepInBackground = backgroundBox.checked;
        server.startAtLogin = loginBox.checked;
        if (server.saveMe(nameField.text.trim(), root.portValue(portField.text), passwordField.text.trim()))
            devicemgr.serverSettingPresent = false;
    }
    onCancelPressed: devicemgr.serverSettingPresent = false

    TrustedDevicesModel {
        id: trusted
    }

    ColumnLayout {
        width: parent.width
        spacing: 3 * Theme.unit

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 2 * Theme.unit
            rowSpacing: 2 * Theme.unit

            TextMain {
                text: qsTr("Name:")
            }

            MyTextField {
                id: nameField

                objectName: "serverSettingForm.name"
                Layout.fillWidth: true
                focus: true
                text: server.name
                maximumLength: 64
            }

            TextMain {
                text: qsTr("Port:")
            }

            MyTextField {
                id: portField

                objectName: "serverSettingForm.port"
                Layout.fillWidth: true
                text: String(server.port)
                validator: RegularExpressionValidator { regularExpression: /^\d{1,5}$/ }
            }

            TextMain {
                text: qsTr("Password:")
            }

            MyTextField {
                id: passwordField

                objectName: "serverSettingForm.password"
                Layout.fillWidth: true
                text: server.passcode
                maximumLength: 64
            }

            TextMain {
                Layout.alignment: Qt.AlignTop
                text: qsTr("Key fingerprint:")
            }

            TextSub {
                objectName: "serverSettingForm.fingerprint"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                text: server.fingerprint
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            MyCheckbox {
                id: backgroundBox

                objectName: "serverSettingForm.background"
                Layout.fillWidth: true
                enabled: server.statusIcon
                checked: server.keepInBackground
                text: qsTr("Keep running in the background when the window is closed")
            }

            TextSub {
                objectName: "serverSettingForm.noStatusIcon"
                Layout.fillWidth: true
                Layout.leftMargin: 3 * Theme.unit
                visible: !server.statusIcon
                wrapMode: Text.Wrap
                text: qsTr("This desktop shows no status icons, so closing the window quits the program.")
            }

            MyCheckbox {
                id: loginBox

                objectName: "serverSettingForm.startAtLogin"
                Layout.fillWidth: true
                checked: server.startAtLogin
                text: qsTr("Start at login, without the window, to receive files")
            }
        }

        TextMain {
            text: qsTr("Trusted devices")
            font.bold: true
        }

        ListView {
            id: trustedList

            objectName: "serverSettingForm.trusted"
            Layout.fillWidth: true
            Layout.preferredHeight: 22 * Theme.unit
            clip: true
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            spacing: Theme.unit
            model: trusted

            ScrollBar.vertical: ScrollBar {
            }

            delegate: Item {
                id: trustedRow

                required property var d

                objectName: "serverSettingForm.trusted." + trustedRow.d.uid
                width: ListView.view.width
                height: 10 * Theme.unit

                ColumnLayout {
                    anchors.fill: parent
                    anchors.rightMargin: Theme.unit
                    spacing: 0

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.unit

                        TextMain {
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            text: trustedRow.d.name
                        }

                        TextSub {
                            text: qsTr("Trusted since %1").arg(trustedRow.d.since)
                        }

                        SimpleButton {
                            objectName: trustedRow.objectName + ".remove"
                            text: qsTr("Remove")
                            secondary: true
                            onClicked: trusted.remove(trustedRow.d.row)
                        }
                    }

                    TextSub {
                        Layout.fillWidth: true
                        elide: Text.ElideMiddle
                        font.pixelSize: Theme.fontSub2
                        text: trustedRow.d.fingerprint
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: Theme.unit

                        MyCheckbox {
                            objectName: trustedRow.objectName + ".autoAccept"
                            Layout.fillWidth: true
                            checkable: false
                            checked: trustedRow.d.folder !== ""
                            text: trustedRow.d.folder !== ""
                                  ? qsTr("Accept files without asking, into %1").arg(trustedRow.d.folder)
                                  : qsTr("Accept files without asking")
                            onClicked: {
                                if (checked)
                                    trusted.askEveryTime(trustedRow.d.row);
                                else
                                    trusted.chooseFolder(trustedRow.d.row);
                            }
                        }

                        SimpleButton {
                            objectName: trustedRow.objectName + ".change"
                            visible: trustedRow.d.folder !== ""
                            text: qsTr("Change…")
                            secondary: true
                            onClicked: trusted.chooseFolder(trustedRow.d.row)
                        }
                    }
                }
            }

            TextSub {
                objectName: "serverSettingForm.trustedEmpty"
                anchors.centerIn: parent
                width: parent.width
                visible: trusted.count === 0
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("No trusted devices yet. Trust a device when you first meet it, once its screen shows the same code as yours.")
            }
        }
    }
}
