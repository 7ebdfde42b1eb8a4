<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>关于 QelClient</source>
        <translation>About QelClient</translation>
    </message>
    <message>
        <source>QelClient 3.1 版</source>
        <translation>QelClient version 3.1</translation>
    </message>
    <message>
        <source>动态域名解析客户端 (Linux)</source>
        <translation>Dynamic DNS client (Linux)</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>CCommonDlg</name>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>CDomainListWnd</name>
    <message>
        <source>域名列表</source>
        <translation>Domains</translation>
    </message>
    <message>
        <source>免费域名</source>
        <translation>Free domain</translation>
    </message>
    <message>
        <source>到期时间: </source>
        <translation>Expires: </translation>
    </message>
    <message>
        <source>已过期</source>
        <translation>Expired</translation>
    </message>
    <message>
        <source>还有%1天过期</source>
        <translation>%1 days left</translation>
    </message>
    <message>
        <source>不允许在本机解析</source>
        <translation>Not resolved here</translation>
    </message>
    <message>
        <source>同时在%1上解析</source>
        <translation>Also on %1</translation>
    </message>
    <message>
        <source>允许在本机解析</source>
        <translation>Resolves here</translation>
    </message>
    <message>
        <source>续费</source>
        <translation>Renew</translation>
    </message>
    <message>
        <source>延期</source>
        <translation>Extend</translation>
    </message>
</context>
<context>
    <name>CHyperLink</name>
    <message>
        <source>提供的超级链接或者制定的文件无法执行</source>
        <translation>The link or file could not be opened</translation>
    </message>
</context>
<context>
    <name>CInputPswDlg</name>
    <message>
        <source>输入密码</source>
        <translation>Enter password</translation>
    </message>
    <message>
        <source>客户端被锁定，请使用登录密码解锁</source>
        <translation>The client is locked. Enter your login password to unlock it.</translation>
    </message>
    <message>
        <source>密码:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>CIpMonitorDlg</name>
    <message>
        <source>监控已经启动，请等待其结束后进行下一次监控</source>
        <translation>A capture is already running. Wait for it to finish before starting another.</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>IP数据包监听</source>
        <translation>IP packet monitor</translation>
    </message>
    <message>
        <source>IP数据包监听日志</source>
        <translation>Packet log</translation>
    </message>
    <message>
        <source>IP数据包监控统计信息</source>
        <translation>Packet statistics</translation>
    </message>
    <message>
        <source>保存日志</source>
        <translation>Save log</translation>
    </message>
    <message>
        <source>统计信息</source>
        <translation>Save statistics</translation>
    </message>
    <message>
        <source>开始监控</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>退 出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>本机名</source>
        <translation>Host name</translation>
    </message>
    <message>
        <source>本机IP</source>
        <translation>Local IP</translation>
    </message>
    <message>
        <source>监控时间</source>
        <translation>Duration</translation>
    </message>
    <message>
        <source>秒</source>
        <translation>s</translation>
    </message>
    <message>
        <source>  源IP地址</source>
        <translation>  Source IP</translation>
    </message>
    <message>
        <source>目的IP地址</source>
        <translation>Destination IP</translation>
    </message>
    <message>
        <source>协议类型</source>
        <translation>Protocol</translation>
    </message>
    <message>
        <source>数据包数量</source>
        <translation>Packets</translation>
    </message>
    <message>
        <source>请输入正整数!</source>
        <translation>Enter a positive whole number.</translation>
    </message>
    <message>
        <source>请输入一个整数。</source>
        <translation>Enter a whole number.</translation>
    </message>
    <message>
        <source>请输入一个 1 到 65535 之间的整数。</source>
        <translation>Enter a whole number from 1 to 65535.</translation>
    </message>
    <message>
        <source>接收错误，请以管理员身份运行本程序</source>
        <translation>Capture failed. Run the client as root.</translation>
    </message>
    <message>
        <source>当前日志列表为空</source>
        <translation>The log list is empty.</translation>
    </message>
    <message>
        <source>IP监控日志列表.txt</source>
        <translation>IP monitor log.txt</translation>
    </message>
    <message>
        <source>当前结果列表为空</source>
        <translation>The statistics list is empty.</translation>
    </message>
    <message>
        <source>IP监控结果列表.txt</source>
        <translation>IP monitor statistics.txt</translation>
    </message>
    <message>
        <source>记事本文件(*.txt)</source>
        <translation>Text files (*.txt)</translation>
    </message>
    <message>
        <source>无法保存文件 %1：%2</source>
        <translation>Cannot save %1: %2</translation>
    </message>
    <message>
        <source>已丢弃较早的 %1 行</source>
        <translation>%1 older lines dropped</translation>
    </message>
</context>
<context>
    <name>CLogDlg</name>
    <message>
        <source>日志</source>
        <translation>Log</translation>
    </message>
</context>
<context>
    <name>CLoginDlg</name>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>VARNEK 动态域名</source>
        <translation>VARNEK Dynamic DNS</translation>
    </message>
    <message>
        <source>随时随地，访问您自己的主机</source>
        <translation>Reach your own computer from anywhere</translation>
    </message>
    <message>
        <source>记住密码</source>
        <translation>Remember</translation>
    </message>
    <message>
        <source>自动登录</source>
        <translation>Auto login</translation>
    </message>
    <message>
        <source>注册用户</source>
        <translation>Sign up</translation>
    </message>
    <message>
        <source>找回密码</source>
        <translation>Lost password</translation>
    </message>
    <message>
        <source>服务器设置</source>
        <translation>Server settings</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>用户</source>
        <translation>User</translation>
    </message>
    <message>
        <source>密码</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>用户名不能为空</source>
        <translation>Enter a user name.</translation>
    </message>
    <message>
        <source>密码不能为空</source>
        <translation>Enter a password.</translation>
    </message>
    <message>
        <source>停止登录</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>登录失败，服务器无响应，请确认服务器设置是否正确!</source>
        <translation>Login failed: the server does not answer. Check the server settings.</translation>
    </message>
</context>
<context>
    <name>CMainDlg</name>
    <message>
        <source>客服邮箱: support@varnek.example</source>
        <translation>Support: support@varnek.example</translation>
    </message>
    <message>
        <source>Varnek公司网站</source>
        <translation>Varnek web site</translation>
    </message>
    <message>
        <source>动态域名主面板</source>
        <translation>Main panel</translation>
    </message>
    <message>
        <source>用户名:</source>
        <translation>User:</translation>
    </message>
    <message>
        <source>出口IP:</source>
        <translation>Public IP:</translation>
    </message>
    <message>
        <source>连接状态:</source>
        <translation>Status:</translation>
    </message>
    <message>
        <source>域名列表</source>
        <translation>Domains</translation>
    </message>
    <message>
        <source>刷新</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>客服电话: 010-0000-0000（示例）</source>
        <translation>Phone: 010-0000-0000 (sample)</translation>
    </message>
    <message>
        <source>正在登录..</source>
        <translation>Logging in..</translation>
    </message>
    <message>
        <source>正常</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>断开</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>请注意！！！</source>
        <translation>Please note</translation>
    </message>
    <message>
        <source>请把需要在本机解析的域名改为允许状态。</source>
        <translation>Set the domains that should resolve to this machine to allowed.</translation>
    </message>
</context>
<context>
    <name>CNewVerDlg</name>
    <message>
        <source>有新版本了</source>
        <translation>New version available</translation>
    </message>
    <message>
        <source>新版本号</source>
        <translation>New version</translation>
    </message>
    <message>
        <source>下载</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>版本号:</source>
        <translation>Version:</translation>
    </message>
    <message>
        <source>下载地址:</source>
        <translation>Download from:</translation>
    </message>
    <message>
        <source>Varnek动态域名客户端有新版本可以下载了！</source>
        <translation>A new version of the Varnek Dynamic DNS client is ready to download.</translation>
    </message>
    <message>
        <source>本窗口一分钟后自动关闭</source>
        <translation>This window closes in one minute.</translation>
    </message>
</context>
<context>
    <name>CPingDlg</name>
    <message>
        <source>ping命令工具</source>
        <translation>Ping</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>地址</source>
        <translation>Address</translation>
    </message>
    <message>
        <source>次数</source>
        <translation>Count</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>目标地址不能为空</source>
        <translation>Enter a target address.</translation>
    </message>
</context>
<context>
    <name>CRouteTraceDlg</name>
    <message>
        <source>路由跟踪</source>
        <translation>Route trace</translation>
    </message>
    <message>
        <source>跟  踪</source>
        <translation>Trace</translation>
    </message>
    <message>
        <source>停 止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>标号</source>
        <translation>Hop</translation>
    </message>
    <message>
        <source>路由器地址</source>
        <translation>Router address</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>目的地址:</source>
        <translation>Destination:</translation>
    </message>
    <message>
        <source>最大跳数:</source>
        <translation>Max hops:</translation>
    </message>
    <message>
        <source>请输入一个 1 到 500 之间的整数。</source>
        <translation>Enter a whole number from 1 to 500.</translation>
    </message>
    <message>
        <source>请输入地址！</source>
        <translation>Enter an address.</translation>
    </message>
</context>
<context>
    <name>CServerSettingDlg</name>
    <message>
        <source>服务器设置</source>
        <translation>Server settings</translation>
    </message>
    <message>
        <source>服务器地址</source>
        <translation>Server addresses</translation>
    </message>
    <message>
        <source>服务器1</source>
        <translation>Server 1</translation>
    </message>
    <message>
        <source>服务器2</source>
        <translation>Server 2</translation>
    </message>
    <message>
        <source>服务器端口</source>
        <translation>Server ports</translation>
    </message>
    <message>
        <source>默认端口组1</source>
        <translation>Default ports 1</translation>
    </message>
    <message>
        <source>默认端口组2</source>
        <translation>Default ports 2</translation>
    </message>
    <message>
        <source>默认端口组3</source>
        <translation>Default ports 3</translation>
    </message>
    <message>
        <source>自定义端口组</source>
        <translation>Custom ports</translation>
    </message>
    <message>
        <source>主端口</source>
        <translation>Main port</translation>
    </message>
    <message>
        <source>辅端口</source>
        <translation>Backup port</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>服务器1不能为空</source>
        <translation>Enter server 1.</translation>
    </message>
    <message>
        <source>服务器2不能为空</source>
        <translation>Enter server 2.</translation>
    </message>
    <message>
        <source>自定义的端口组与默认的端口组不能相同</source>
        <translation>The custom ports must differ from the default ports.</translation>
    </message>
    <message>
        <source>请输入一个 1 到 65535 之间的整数。</source>
        <translation>Enter a whole number from 1 to 65535.</translation>
    </message>
</context>
<context>
    <name>CUpgradeDlg</name>
    <message>
        <source>系统升级</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>版本号</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>开始下载文件,总长度:%1字节,已下载:%1字节</source>
        <translation>Downloading: %1 of %1 bytes</translation>
    </message>
    <message>
        <source>停止升级</source>
        <translation>Stop update</translation>
    </message>
    <message>
        <source>Varnek动态域名客户端升级，版本：</source>
        <translation>Varnek Dynamic DNS client update, version: </translation>
    </message>
    <message>
        <source>下载文件失败，本窗口60秒后自动关闭</source>
        <translation>Download failed. This window closes in 60 seconds.</translation>
    </message>
    <message>
        <source>开始下载文件,总长度:%1字节,已下载:%2字节</source>
        <translation>Downloading: %2 of %1 bytes</translation>
    </message>
    <message>
        <source>保存下载的文件失败，本窗口60秒后自动关闭</source>
        <translation>Cannot save the download. This window closes in 60 seconds.</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>确认要终止升级吗?</source>
        <translation>Stop the update?</translation>
    </message>
</context>
<context>
    <name>CUpnpSettingDlg</name>
    <message>
        <source>UPNP设置</source>
        <translation>UPnP settings</translation>
    </message>
    <message>
        <source>启用UPNP映射端口</source>
        <translation>Map a port by UPnP</translation>
    </message>
    <message>
        <source>本机地址</source>
        <translation>This machine</translation>
    </message>
    <message>
        <source>自动选择</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>源地址:</source>
        <translation>Local address:</translation>
    </message>
    <message>
        <source>源端口:</source>
        <translation>Local port:</translation>
    </message>
    <message>
        <source>目标端口:</source>
        <translation>External port:</translation>
    </message>
    <message>
        <source>源地址无效!</source>
        <translation>The local address is not valid.</translation>
    </message>
    <message>
        <source>源端口无效!</source>
        <translation>The local port is not valid.</translation>
    </message>
    <message>
        <source>目标端口无效!</source>
        <translation>The external port is not valid.</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>请输入一个 0 到 4294967295 之间的整数。</source>
        <translation>Enter a whole number from 0 to 4294967295.</translation>
    </message>
</context>
<context>
    <name>ControlWindow</name>
    <message>
        <source>解除客户端锁定</source>
        <translation>Unlock client</translation>
    </message>
    <message>
        <source>退 出</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>登录</source>
        <translation>Log in</translation>
    </message>
    <message>
        <source>打开主面板</source>
        <translation>Main panel</translation>
    </message>
    <message>
        <source>注销</source>
        <translation>Log out</translation>
    </message>
    <message>
        <source>系统服务</source>
        <translation>System service</translation>
    </message>
    <message>
        <source>安装服务</source>
        <translation>Install service</translation>
    </message>
    <message>
        <source>删除服务</source>
        <translation>Remove service</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>自动登录</source>
        <translation>Auto login</translation>
    </message>
    <message>
        <source>登陆后显示主面板</source>
        <translation>Show main panel after login</translation>
    </message>
    <message>
        <source>服务器设置</source>
        <translation>Server settings</translation>
    </message>
    <message>
        <source>UPNP设置</source>
        <translation>UPnP settings</translation>
    </message>
    <message>
        <source>工具</source>
        <translation>Tools</translation>
    </message>
    <message>
        <source>IP数据包监控</source>
        <translation>IP packet monitor</translation>
    </message>
    <message>
        <source>WhoIs</source>
        <translation>WhoIs</translation>
    </message>
    <message>
        <source>路由跟踪</source>
        <translation>Route trace</translation>
    </message>
    <message>
        <source>ping工具</source>
        <translation>Ping</translation>
    </message>
    <message>
        <source>日志</source>
        <translation>Log</translation>
    </message>
    <message>
        <source>锁定客户端</source>
        <translation>Lock client</translation>
    </message>
    <message>
        <source>关 于 ...</source>
        <translation>About...</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>密码错误</source>
        <translation>Wrong password</translation>
    </message>
    <message>
        <source>正在登录..</source>
        <translation>Logging in..</translation>
    </message>
    <message>
        <source>正常</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>断开</source>
        <translation>Disconnected</translation>
    </message>
    <message>
        <source>桌面通知</source>
        <translation>Desktop notifications</translation>
    </message>
    <message>
        <source>登录桌面后自动启动</source>
        <translation>Start with the desktop</translation>
    </message>
</context>
<context>
    <name>CoreText</name>
    <message>
        <source>打开服务管理器失败，请以管理员身份运行本程序</source>
        <translation>Cannot reach the service manager. Run the client as root.</translation>
    </message>
    <message>
        <source>获取程序路径信息失败，不能安装服务</source>
        <translation>Cannot find the program&apos;s path; the service was not installed.</translation>
    </message>
    <message>
        <source>服务已经存在</source>
        <translation>The service is already installed.</translation>
    </message>
    <message>
        <source>安装服务失败</source>
        <translation>Installing the service failed.</translation>
    </message>
    <message>
        <source>安装服务成功</source>
        <translation>The service is installed.</translation>
    </message>
    <message>
        <source>服务不存在</source>
        <translation>The service is not installed.</translation>
    </message>
    <message>
        <source>不能删除服务</source>
        <translation>Cannot remove the service.</translation>
    </message>
    <message>
        <source>删除服务成功</source>
        <translation>The service is removed.</translation>
    </message>
    <message>
        <source>管理服务需要管理员权限，请以管理员身份运行本程序</source>
        <translation>Installing or removing the service needs root. Run the client as root.</translation>
    </message>
    <message>
        <source>请以管理员身份运行本程序</source>
        <translation>Run the client as root.</translation>
    </message>
    <message>
        <source>Socket创建失败,请以管理员身份运行本程序!</source>
        <translation>Cannot create the socket. Run the client as root.</translation>
    </message>
    <message>
        <source>设置 TTL 错误!</source>
        <translation>Cannot set the TTL.</translation>
    </message>
    <message>
        <source>主机未找到</source>
        <translation>Host not found</translation>
    </message>
    <message>
        <source>连接超时!(发送)</source>
        <translation>Timed out (sending)</translation>
    </message>
    <message>
        <source>出现未知发送错误!</source>
        <translation>Unknown send error</translation>
    </message>
    <message>
        <source>发送数据错误!</source>
        <translation>Send error</translation>
    </message>
    <message>
        <source>接收超时,路由跟踪失败!</source>
        <translation>Receive timed out; route trace failed</translation>
    </message>
    <message>
        <source>路由跟踪失败!</source>
        <translation>Route trace failed</translation>
    </message>
    <message>
        <source>未知接收错误!</source>
        <translation>Unknown receive error</translation>
    </message>
    <message>
        <source>到达目的主机!</source>
        <translation>Destination reached</translation>
    </message>
    <message>
        <source>测试到路由器!</source>
        <translation>Router found</translation>
    </message>
    <message>
        <source>目的不可达!</source>
        <translation>Destination unreachable</translation>
    </message>
    <message>
        <source>未知错误!</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>不明状态!</source>
        <translation>Unknown state</translation>
    </message>
    <message>
        <source>IP数据包监控结束</source>
        <translation>IP packet capture ended</translation>
    </message>
    <message>
        <source>,协议类型</source>
        <translation>, protocol </translation>
    </message>
    <message>
        <source>,收到时间:</source>
        <translation>, received at </translation>
    </message>
    <message>
        <source>接收到%1  %2字节响应数据,响应时间:%3ms.</source>
        <translation>Reply from %1: %2 bytes, time %3 ms</translation>
    </message>
    <message>
        <source>IP数据包监视开始，监视时间为%1秒</source>
        <translation>IP packet capture started for %1 seconds</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <source>已重新登录</source>
        <translation>Logged in again</translation>
    </message>
    <message>
        <source>出口IP已改变</source>
        <translation>Public IP address changed</translation>
    </message>
    <message>
        <source>登录被拒绝</source>
        <translation>Login refused</translation>
    </message>
    <message>
        <source>与服务器的连接中断</source>
        <translation>Connection to the server lost</translation>
    </message>
    <message>
        <source>有新版本</source>
        <translation>New version available</translation>
    </message>
    <message>
        <source>与服务器的会话已恢复。</source>
        <translation>The session with the server is back.</translation>
    </message>
    <message>
        <source>%1 → %2</source>
        <translation>%1 → %2</translation>
    </message>
    <message>
        <source>服务器没有给出原因。</source>
        <translation>The server gave no reason.</translation>
    </message>
    <message>
        <source>正在重新登录……</source>
        <translation>Logging in again…</translation>
    </message>
    <message>
        <source>新版本：%1</source>
        <translation>New version: %1</translation>
    </message>
    <message numerus="yes">
        <source>（一分钟内共%n次）</source>
        <translation>
            <numerusform>(%n time within a minute)</numerusform>
            <numerusform>(%n times within a minute)</numerusform>
        </translation>
    </message>
</context>
</TS>
